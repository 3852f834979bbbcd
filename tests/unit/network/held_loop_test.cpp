// The network's loop held on a full block queue, as a node whose intake is
// busy holds it: connections that come and go meanwhile are all told once the
// loop goes on, each establishment and close as its DEBUG line in order and
// each close as one failure on its peer's record, as if the loop had never
// waited.
#include "network/p2p_network.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "network/gossipsub/gossipsub.h"
#include "tests/support/hand_made_peer.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"

// The network's loop has no stop: at the test's end it, and everything it
// holds, waits in its own parked coroutines, which no root reaches, so
// LeakSanitizer would count the whole network as leaked at exit. This program
// holds only that and the mDNS service's own test.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace velmora::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::HandMadePeer;
using p2p::test::run_blocking;

// The connection lines of `peer` in `log`, in order: "+" for established,
// "-" for closed.
std::string held_loop_lines_of(const std::string& log, const p2p::PeerId& peer) {
  const std::string id = peer.to_base58();
  const std::string up = "Connection established with: " + id;
  const std::string down = "Connection closed with: " + id;
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (line.ends_with(up)) out += '+';
    if (line.ends_with(down)) out += '-';
    at = end + 1;
  }
  return out;
}

// Connects as `identity`, waits until the node shows it has announced the
// connection (its gossip layer opens a stream on a peer's first connection),
// and leaves.
bool held_loop_come_and_go(const p2p::Multiaddr& node, const vl::ed25519::SigningKey& identity) {
  HandMadePeer peer(node, identity);
  return peer.upgrade() && peer.receive(20s).has_value();
}

std::string block_message(int index) {
  return R"({"Block":[)" + std::to_string(index) + R"(,1,"p","h",[],"a","b","c","v",0,"o",null]})";
}

TEST(HeldNetworkLoop, EveryConnectionThatCameAndWentIsToldOnceTheLoopGoesOn) {
  vl::test::init_plain_logging("info,velmora::network=debug");
  vl::test::StdoutCapture log;
  // One thread: the test reads the peer table between the loop's steps.
  p2p::test::IoThreads threads(1);
  asio::io_context& io = threads.io();
  P2pConfig config;
  auto built = run_blocking(io, P2pNetwork::with_config(io, config, "held", 1));
  ASSERT_TRUE(built.ok()) << built.error();
  const PeerTable* table = &built->peer_table();
  // Room for one block: the second holds the loop until the test takes blocks.
  auto [block_tx, block_rx] = BlockChannel::make(1);
  auto [transaction_tx, transaction_rx] = TransactionChannel::make(8);
  asio::co_spawn(io, P2pNetwork::run(std::move(built).value(), 0, std::move(block_tx), std::move(transaction_tx)),
                 asio::detached);

  std::optional<p2p::Multiaddr> node;
  ASSERT_TRUE(vl::test::wait_until([&] {
    static const std::regex listening("Velmora P2P listening on: (/ip4/127\\.0\\.0\\.1/tcp/[0-9]+)");
    std::smatch found;
    const std::string text = log.so_far();
    if (!std::regex_search(text, found, listening)) return false;
    node = p2p::Multiaddr::parse(found[1].str()).value();
    return true;
  }));

  // Connected once before the hold.
  const auto known = vl::ed25519::SigningKey::generate();
  const auto known_id = p2p::PeerId::from_public_key(known.public_key());
  ASSERT_TRUE(held_loop_come_and_go(*node, known));
  ASSERT_TRUE(vl::test::wait_until([&] { return held_loop_lines_of(log.so_far(), known_id) == "+-"; }));

  // The hold: two blocks, one more than the queue takes.
  p2p::test::Node publisher_node(io);
  p2p::gossipsub::Gossipsub publisher(*publisher_node.swarm);
  ASSERT_TRUE(publisher.subscribe(config.network_id).ok());
  ASSERT_TRUE(publisher_node.dial(*node).ok());
  ASSERT_TRUE(vl::test::wait_until([&] { return !run_blocking(io, publisher.topic_peers(config.network_id)).empty(); },
                                   20s, 20ms));
  for (int index = 1; index <= 2; ++index) {
    const std::string text = block_message(index);
    ASSERT_TRUE(
        run_blocking(io, publisher.publish(config.network_id, std::vector<std::uint8_t>(text.begin(), text.end())))
            .ok());
  }
  ASSERT_TRUE(vl::test::wait_until([&] { return log.so_far().find("Received block #2") != std::string::npos; }));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held_loop_come_and_go(*node, known)) << "connection " << i;
  std::vector<vl::ed25519::SigningKey> fresh;
  for (int i = 0; i < 5; ++i) {
    fresh.push_back(vl::ed25519::SigningKey::generate());
    ASSERT_TRUE(held_loop_come_and_go(*node, fresh.back())) << "fresh peer " << i;
  }
  // Nothing of them yet: the loop is still held.
  EXPECT_EQ(held_loop_lines_of(log.so_far(), known_id), "+-");

  asio::co_spawn(
      io,
      [blocks = std::move(block_rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          const auto block = co_await blocks.receive();
          if (!block) co_return;
        }
      },
      asio::detached);
  EXPECT_TRUE(vl::test::wait_until([&] { return held_loop_lines_of(log.so_far(), known_id) == "+-+-+-+-"; }))
      << held_loop_lines_of(log.so_far(), known_id);
  for (const auto& key : fresh) {
    const auto id = p2p::PeerId::from_public_key(key.public_key());
    EXPECT_TRUE(vl::test::wait_until([&] { return held_loop_lines_of(log.so_far(), id) == "+-"; }))
        << id.to_base58() << ": " << held_loop_lines_of(log.so_far(), id);
  }

  struct Record {
    bool found = false;
    bool connected = false;
    std::int32_t reputation = 0;
    std::uint32_t failures = 0;
  };
  const auto record_of = [&](const p2p::PeerId& peer) {
    return run_blocking(io, [&]() -> asio::awaitable<Record> {
      const PeerInfo* info = table->find(peer);
      if (info == nullptr) co_return Record{};
      co_return Record{true, table->connected(peer), info->reputation, info->failure_count};
    }());
  };
  const Record known_record = record_of(known_id);
  EXPECT_TRUE(known_record.found);
  EXPECT_FALSE(known_record.connected);
  EXPECT_EQ(known_record.reputation, -20);
  EXPECT_EQ(known_record.failures, 4u);
  for (const auto& key : fresh) {
    const Record record = record_of(p2p::PeerId::from_public_key(key.public_key()));
    EXPECT_TRUE(record.found);
    EXPECT_FALSE(record.connected);
    EXPECT_EQ(record.reputation, -5);
    EXPECT_EQ(record.failures, 1u);
  }
  log.take();
}

}  // namespace
}  // namespace velmora::network
