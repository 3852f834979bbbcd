// The peer table's rules, as sequences of network events and the records they
// leave, and its hard cap on records of disconnected peers.
#include "network/peer_table.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::network {
namespace {

// Builds a distinct key for each n below 65536 by putting n's low and high bytes in the first two
// key bytes; larger n repeat earlier keys.
p2p::PeerId peer(std::size_t n) {
  vl::ed25519::PublicKey key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return p2p::PeerId::from_public_key(key);
}

// Each event stands for one PeerTable call made in apply; Connect and Close are connection events,
// and the rest are gossip messages.
enum class Event { Connect, Close, Unreadable, Block, Transaction, Height, Request, Response };

struct Step {
  Event event;
  std::size_t peer;
  std::uint64_t value = 0;  // the announced height or the number of blocks
};

// n copies of one step, for repeating a message without writing it out.
std::vector<Step> times(std::size_t n, Step step) { return std::vector<Step>(n, step); }

// a is taken by value, so concatenation copies the left side and leaves the caller's vector
// untouched.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A clock that moves on by one millisecond at every reading.
PeerTable::Clock ticking_clock() {
  // The first reading is one millisecond after the default instant and each later one is strictly
  // later, so events applied in order get strictly ascending times.
  return [now = MonotonicInstant{}]() mutable { return now += std::chrono::milliseconds(1); };
}

// Applies a step as the event loop does: a gossip message is counted, then its
// sender gets a record if it has none.
void apply(PeerTable& table, const Step& s) {
  const p2p::PeerId p = peer(s.peer);
  switch (s.event) {
    // Connection events return here, so message_handled runs only for the message kinds below.
    case Event::Connect: table.connection_established(p); return;
    case Event::Close: table.connection_closed(p); return;
    case Event::Unreadable: table.unreadable_message(p); break;
    case Event::Block: table.block_received(p); break;
    case Event::Transaction: table.transaction_received(p); break;
    case Event::Height: table.chain_height_announced(p, s.value); break;
    case Event::Request: table.blocks_requested(p); break;
    case Event::Response: table.blocks_responded(p, s.value); break;
  }
  table.message_handled(p);
}

std::string record_of(const PeerTable& table, std::size_t n) {
  const PeerInfo* info = table.find(peer(n));
  // A peer with no record reads as none, which lets a case assert absence as well as contents.
  if (info == nullptr) return "none";
  return "rep " + std::to_string(info->reputation) + " failures " + std::to_string(info->failure_count) + " blocks " +
         std::to_string(info->blocks_received) + " requests " + std::to_string(info->block_requests) + " height " +
         std::to_string(info->chain_height);
}

TEST(PeerTable, RulesAsEventSequences) {
  struct Case {
    std::string name;
    std::uint64_t max_peers;
    std::vector<Step> steps;
    std::vector<std::string> records;  // of peers 1, 2, ... in order
  };
  // Worked numbers from the cases: a close takes 5 and adds a failure, each transaction, block,
  // height, request or response adds 1, and an unreadable message takes 5 and adds a failure. So
  // one transaction then a close gives 1 - 5 = -4, and 30 transactions, a block and an unreadable
  // message give 30 + 1 - 5 = 26.
  const Step connect1{Event::Connect, 1};
  // In the counters case, five messages give reputation 5, the two responses add 3 + 0 blocks, and
  // the later height 5 replaces 77, so height is the last announced value, not the highest.
  // Separately, 21 closes would reach -105 but reputation stops at -100 while failures reach 21.
  const std::vector<Case> cases = {
      {"a connection makes a fresh record", 50, {connect1}, {"rep 0 failures 0 blocks 0 requests 0 height 0"}},
      {"a closed connection is a failure",
       50,
       {connect1, {Event::Close, 1}},
       {"rep -5 failures 1 blocks 0 requests 0 height 0"}},
      {"a reconnection keeps the record",
       50,
       {connect1, {Event::Transaction, 1}, {Event::Close, 1}, connect1},
       {"rep -4 failures 1 blocks 0 requests 0 height 0"}},
      {"a close without a record changes nothing", 50, {{Event::Close, 1}}, {"none"}},
      {"the first message of an unknown sender is not counted",
       50,
       {{Event::Block, 1}},
       {"rep 0 failures 0 blocks 0 requests 0 height 0"}},
      {"an unreadable message of an unknown sender is not counted",
       50,
       {{Event::Unreadable, 1}},
       {"rep 0 failures 0 blocks 0 requests 0 height 0"}},
      {"a block then an unreadable message from reputation 30",
       50,
       std::vector<Step>{connect1} + times(30, {Event::Transaction, 1}) +
           std::vector<Step>{{Event::Block, 1}, {Event::Unreadable, 1}},
       {"rep 26 failures 1 blocks 1 requests 0 height 0"}},
      {"reputation stops at 100",
       50,
       std::vector<Step>{connect1} + times(101, {Event::Transaction, 1}),
       {"rep 100 failures 0 blocks 0 requests 0 height 0"}},
      {"reputation stops at -100 while failures still count",
       50,
       std::vector<Step>{connect1} + times(21, {Event::Close, 1}),
       {"rep -100 failures 21 blocks 0 requests 0 height 0"}},
      {"counters of each message kind",
       50,
       {connect1,
        {Event::Height, 1, 77},
        {Event::Request, 1},
        {Event::Response, 1, 3},
        {Event::Response, 1, 0},
        {Event::Height, 1, 5}},
       {"rep 5 failures 0 blocks 3 requests 1 height 5"}},
      {"peers are counted apart",
       50,
       {connect1, {Event::Connect, 2}, {Event::Block, 2}, {Event::Close, 1}},
       {"rep -5 failures 1 blocks 0 requests 0 height 0", "rep 1 failures 0 blocks 1 requests 0 height 0"}},
      {"max_peers 0 still takes connections",
       0,
       {connect1, {Event::Connect, 2}},
       {"rep 0 failures 0 blocks 0 requests 0 height 0", "rep 0 failures 0 blocks 0 requests 0 height 0"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table with no forget callback and its own ticking clock.
    PeerTable table(c.max_peers, {}, ticking_clock());
    for (const Step& s : c.steps) apply(table, s);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(record_of(table, i + 1), c.records[i]) << c.name << ", peer " << i + 1;
    }
    // The table must hold exactly the listed non-none records, so no step may create a record for
    // a peer the case does not list.
    EXPECT_EQ(table.size(), std::count_if(c.records.begin(), c.records.end(), [](auto& r) { return r != "none"; }))
        << c.name;
  }
}

TEST(PeerInfo, LastSeenMovesWithEverySuccessAndFailure) {
  const MonotonicInstant t0{std::chrono::seconds(1)};
  PeerInfo info = PeerInfo::create(peer(1), t0);
  EXPECT_EQ(info.connected_at, t0);
  EXPECT_EQ(info.last_seen, t0);
  info.record_success(t0 + std::chrono::seconds(1));
  EXPECT_EQ(info.last_seen, t0 + std::chrono::seconds(1));
  info.record_failure(t0 + std::chrono::seconds(2));
  EXPECT_EQ(info.last_seen, t0 + std::chrono::seconds(2));
  EXPECT_EQ(info.connected_at, t0);
}

TEST(PeerTable, HardCapDropsTheLongestUnseenDisconnectedPeer) {
  struct Case {
    std::string name;
    std::uint64_t max_peers;
    // Peers 0..fill-1 connect and then close, in this order; those in
    // `staying` keep their connection open.
    std::size_t fill;
    std::set<std::size_t> staying;
    std::vector<Step> then;
    std::vector<std::size_t> dropped;
    std::size_t size;
  };
  // With max_peers 300, the last case expects cap + 1 records and no drop, which needs four times
  // 300 = 1200 to exceed kMinHardCap.
  const std::size_t cap = PeerTable::kMinHardCap;
  const Step newcomer{Event::Connect, 5000};
  std::set<std::size_t> all_staying;
  for (std::size_t i = 0; i < cap; ++i) all_staying.insert(i);
  // Closes run in index order under the ticking clock, so peer 0 is the longest unseen.
  // Reconnecting and closing peer 0 makes peer 1 the oldest, and keeping 0 and 1 connected makes 2
  // the first that can be dropped.
  const std::vector<Case> cases = {
      {"below the cap nothing is dropped", 50, cap - 1, {}, {newcomer}, {}, cap},
      {"the oldest disconnected record goes", 50, cap, {}, {newcomer}, {0}, cap},
      {"a gossip sender makes room the same way", 50, cap, {}, {{Event::Block, 5000}}, {0}, cap},
      {"oldest by last sight, not by creation",
       50,
       cap,
       {},
       {{Event::Connect, 0}, {Event::Close, 0}, newcomer},
       {1},
       cap},
      {"connected peers are never dropped", 50, cap, {0, 1}, {newcomer}, {2}, cap},
      {"with every peer connected the table grows", 50, cap, all_staying, {newcomer}, {}, cap + 1},
      {"a known peer needs no room", 50, cap, {}, {{Event::Connect, 7}, {Event::Transaction, 7}}, {}, cap},
      {"four times max_peers when that is larger", 300, cap, {}, {newcomer}, {}, cap + 1},
  };
  for (const Case& c : cases) {
    std::vector<p2p::PeerId> forgotten;
    // The forget callback records each dropped peer in order, so the check sees both which peers
    // went and how many.
    PeerTable table(
        c.max_peers, [&](const p2p::PeerId& p) { forgotten.push_back(p); }, ticking_clock());
    // All connects come before all closes, so each closed peer's last sight is set by its close,
    // in index order.
    for (std::size_t i = 0; i < c.fill; ++i) apply(table, {Event::Connect, i});
    for (std::size_t i = 0; i < c.fill; ++i) {
      if (!c.staying.contains(i)) apply(table, {Event::Close, i});
    }
    for (const Step& s : c.then) apply(table, s);
    std::vector<p2p::PeerId> expected;
    for (std::size_t n : c.dropped) expected.push_back(peer(n));
    EXPECT_EQ(forgotten, expected) << c.name;
    for (std::size_t n : c.dropped) EXPECT_EQ(table.find(peer(n)), nullptr) << c.name;
    EXPECT_EQ(table.size(), c.size) << c.name;
    if (!c.then.empty()) {
      // The peer of the last step must have a record, whether it had to make room or needed none.
      EXPECT_NE(table.find(peer(c.then.back().peer)), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::network
