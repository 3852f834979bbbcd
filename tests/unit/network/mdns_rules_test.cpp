// The peer table under mDNS: discoveries, expiries and the prune that makes
// room for a discovery when the table is full, as sequences of events with
// the records and gossip removals they leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/peer_table.h"

namespace velmora::network {
namespace {

p2p::PeerId mdns_peer(std::size_t n) {
  vl::ed25519::PublicKey key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = 0x5a;
  return p2p::PeerId::from_public_key(key);
}

p2p::Multiaddr address(std::size_t port) {
  return p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();
}

enum class MdnsEvent { Discover, Expire, Connect, Close, Success };

struct MdnsStep {
  MdnsEvent event;
  std::size_t peer;
  std::size_t count = 1;  // Success: how many; Discover: the address's port
};

struct Case {
  std::string name;
  std::uint64_t max_peers;
  std::vector<MdnsStep> steps;
  // What the last Discover returned.
  bool last_discovery_stored;
  // Peers whose records remain, with their reputation; -1000: no record.
  std::vector<std::pair<std::size_t, int>> records;
  // Peers the gossip layer was told to forget, in order.
  std::vector<std::size_t> forgotten;
};

class MdnsRules : public ::testing::TestWithParam<Case> {};

TEST_P(MdnsRules, LeavesTheseRecords) {
  const Case& c = GetParam();
  std::vector<p2p::PeerId> forgotten;
  PeerTable table(c.max_peers, [&](const p2p::PeerId& p) { forgotten.push_back(p); });
  bool stored = false;
  for (const MdnsStep& s : c.steps) {
    const p2p::PeerId p = mdns_peer(s.peer);
    switch (s.event) {
      case MdnsEvent::Discover: stored = table.mdns_discovered(p, address(s.count)); break;
      case MdnsEvent::Expire: table.mdns_expired(p); break;
      case MdnsEvent::Connect: table.connection_established(p); break;
      case MdnsEvent::Close: table.connection_closed(p); break;
      case MdnsEvent::Success:
        for (std::size_t i = 0; i < s.count; ++i) table.transaction_received(p);
        break;
    }
  }
  EXPECT_EQ(stored, c.last_discovery_stored);
  for (const auto& [n, reputation] : c.records) {
    const PeerInfo* info = table.find(mdns_peer(n));
    if (reputation == -1000) {
      EXPECT_EQ(info, nullptr) << "peer " << n;
      continue;
    }
    ASSERT_NE(info, nullptr) << "peer " << n;
    EXPECT_EQ(info->reputation, reputation) << "peer " << n;
  }
  std::vector<p2p::PeerId> expected;
  for (std::size_t n : c.forgotten) expected.push_back(mdns_peer(n));
  EXPECT_EQ(forgotten, expected);
}

std::vector<MdnsStep> fill(std::size_t first, std::size_t count) {
  std::vector<MdnsStep> steps;
  for (std::size_t n = first; n < first + count; ++n) steps.push_back({MdnsEvent::Discover, n, 4000 + n});
  return steps;
}

std::vector<MdnsStep> operator+(std::vector<MdnsStep> a, const std::vector<MdnsStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MdnsRules,
    ::testing::Values(Case{"DiscoveryMakesAFreshRecord", 50, {{MdnsEvent::Discover, 1, 4001}}, true, {{1, 0}}, {}},
                      // A rediscovery replaces the record: the reputation earned is gone.
                      Case{"RediscoveryReplacesTheRecord",
                           50,
                           {{MdnsEvent::Discover, 1, 4001}, {MdnsEvent::Success, 1, 7}, {MdnsEvent::Discover, 1, 4002}},
                           true,
                           {{1, 0}},
                           {}},
                      Case{"ExpiryDeletesTheRecordAndTheExplicitPeer",
                           50,
                           {{MdnsEvent::Discover, 1, 4001}, {MdnsEvent::Discover, 2, 4002}, {MdnsEvent::Expire, 1}},
                           true,
                           {{1, -1000}, {2, 0}},
                           {1}},
                      // The table is full of new peers (reputation 0): the lowest below 50
                      // goes; peer 2 has failed once, so it is the one.
                      Case{"FullTablePrunesTheLowestBelowFifty",
                           3,
                           fill(1, 3) + std::vector<MdnsStep>{{MdnsEvent::Close, 2}, {MdnsEvent::Discover, 9, 4009}},
                           true,
                           {{1, 0}, {2, -1000}, {3, 0}, {9, 0}},
                           {2}},
                      // Nobody is below 50: nothing is pruned and the discovery is ignored.
                      Case{"FullTableOfGoodPeersIgnoresTheDiscovery",
                           2,
                           fill(1, 2) + std::vector<MdnsStep>{{MdnsEvent::Success, 1, 50},
                                                              {MdnsEvent::Success, 2, 60},
                                                              {MdnsEvent::Discover, 9, 4009}},
                           false,
                           {{1, 50}, {2, 60}, {9, -1000}},
                           {}},
                      // 49 is below the line and goes; 50 stays.
                      Case{"FortyNineIsPrunedFiftyIsNot",
                           2,
                           fill(1, 2) + std::vector<MdnsStep>{{MdnsEvent::Success, 1, 50},
                                                              {MdnsEvent::Success, 2, 49},
                                                              {MdnsEvent::Discover, 9, 4009}},
                           true,
                           {{1, 50}, {2, -1000}, {9, 0}},
                           {2}},
                      // Connections add records past the limit; one prune frees one place
                      // only, which is not enough, so the discovery is ignored.
                      Case{"OnePruneMayNotBeEnough",
                           2,
                           std::vector<MdnsStep>{{MdnsEvent::Connect, 1},
                                                 {MdnsEvent::Connect, 2},
                                                 {MdnsEvent::Connect, 3},
                                                 {MdnsEvent::Close, 3},
                                                 {MdnsEvent::Discover, 9, 4009}},
                           false,
                           {{1, 0}, {2, 0}, {3, -1000}, {9, -1000}},
                           {3}},
                      // An expiry of a peer without a record still tells the gossip layer.
                      Case{"ExpiryOfAnUnknownPeer", 50, {{MdnsEvent::Expire, 4}}, false, {{4, -1000}}, {4}}),
    [](const auto& info) { return info.param.name; });

TEST(MdnsRules, DiscoveryKeepsOnlyTheAnnouncedAddress) {
  PeerTable table(50);
  table.connection_established(mdns_peer(1));
  ASSERT_TRUE(table.mdns_discovered(mdns_peer(1), address(4001)));
  ASSERT_TRUE(table.mdns_discovered(mdns_peer(1), address(4002)));
  const PeerInfo* info = table.find(mdns_peer(1));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->addresses, std::vector<p2p::Multiaddr>{address(4002)});
}

}  // namespace
}  // namespace velmora::network
