// A real `vl-node start` on the gossip network with real js-libp2p peers
// (gossipsub 14.1.2), on 127.0.0.1 only: what js publishes reaches the node's
// intake and pool, what a node must drop is dropped, bootstrap dials check
// the peer they reach, and two nodes pass messages on to each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/hex.h"
#include "gossip_fixture.h"
#include "js_peer.h"
#include "network/p2p/peer_id.h"
#include "tests/functional/node_fixture.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/wait_until.h"

namespace velmora::p2p::test {
namespace {

class GossipInterop : public ::testing::Test {
 protected:
  void SetUp() override { VL_REQUIRE_JS_PEER(); }
};

TEST_F(GossipInterop, TheNodeReadsItsThreeTopicsAndBlocksReachTheIntake) {
  GossipNode node;
  Js js;
  ASSERT_NO_FATAL_FAILURE(js.join(node, kBlocks));
  ASSERT_NO_FATAL_FAILURE(js.expect_reader(node, "velmora-mainnet-sync"));
  ASSERT_NO_FATAL_FAILURE(js.expect_reader(node, kTransactions));
  struct Case {
    std::uint64_t index;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {1, R"(ValidationFailed("External block execution failed: Consensus seal verification failed: )"
          R"(Block was not proposed by the expected validator for this slot"))"},
      {5, R"(ValidationFailed("Block index mismatch: expected 1, got 5"))"},
  };
  for (const Case& c : cases) {
    js.publish(kBlocks, block_message(c.index), "block " + std::to_string(c.index), node.id());
    EXPECT_TRUE(node.logged("Received block #" + std::to_string(c.index) + " from peer " + js.id())) << node.out();
    EXPECT_TRUE(node.logged("Rejected incoming network block error=" + c.rejection)) << node.out();
  }
}

TEST_F(GossipInterop, ASignedTransactionFromJsEntersThePool) {
  GossipNode node;
  Js js;
  ASSERT_NO_FATAL_FAILURE(js.join(node, kTransactions));
  const velmora::Transaction tx = vl::test::signed_tx(vl::test::fixed_key(3), vl::test::TxSpec().to("r").amount(5));
  const std::string text = tx.to_json();
  json payload = {{"tx_id", "from-js"},
                  {"origin_id", "js"},
                  {"data", std::vector<std::uint8_t>(text.begin(), text.end())},
                  {"timestamp", 1},
                  {"signature", json::array()}};
  js.publish(kTransactions, json{{"Transaction", payload}}.dump(), "tx", node.id());
  EXPECT_TRUE(node.logged("Transaction accepted into mempool")) << node.out();
  EXPECT_NE(node.out().find("Received transaction from-js from peer " + js.id()), std::string::npos);
  EXPECT_EQ(
      json::parse(node.rpc().call(R"({"jsonrpc":"2.0","id":1,"method":"node_status"})"))["result"]["mempool_size"], 1);
}

TEST_F(GossipInterop, TheSameDataFromTwoAuthorsIsTakenOnce) {
  GossipNode node;
  Js first;
  Js second;
  ASSERT_NO_FATAL_FAILURE(first.join(node, kBlocks));
  ASSERT_NO_FATAL_FAILURE(second.join(node, kBlocks));
  const std::string same = block_message(7);
  first.publish(kBlocks, same, "first", node.id());
  ASSERT_TRUE(node.logged("Received block #7 from peer " + first.id())) << node.out();
  second.publish(kBlocks, same, "again", node.id());
  // Sent after the repeat on the same stream, so it is read after it.
  second.publish(kBlocks, block_message(8), "after", node.id());
  ASSERT_TRUE(node.logged("Received block #8 from peer " + second.id())) << node.out();
  EXPECT_EQ(count_of(node.out(), "Received block #7 "), 1u) << node.out();
}

TEST_F(GossipInterop, UnsignedAndOversizedMessagesAreDroppedAndTheStreamGoesOn) {
  GossipNode node;
  Js js;
  ASSERT_NO_FATAL_FAILURE(js.join(node, kBlocks));
  js.send_unsigned(node.id(), kBlocks, block_message(11), "unsigned");
  // A readable block, padded past the 65536-byte limit with white space.
  js.publish(kBlocks, block_message(12) + std::string(70000, ' '), "oversized", node.id());
  js.publish(kBlocks, block_message(13), "after", node.id());
  ASSERT_TRUE(node.logged("Received block #13 from peer " + js.id())) << node.out();
  const std::string out = node.out();
  EXPECT_EQ(out.find("Received block #11 "), std::string::npos);
  EXPECT_EQ(out.find("Received block #12 "), std::string::npos);
  EXPECT_TRUE(node.process().running());
}

TEST_F(GossipInterop, TheNodeDialsItsBootstrapPeerAndChecksItsId) {
  Js js;
  {
    GossipNode node({"--bootstrap-peers", js.address()});  // js's address names its /p2p id
    EXPECT_TRUE(node.logged("Dialing bootstrap peer: " + js.address())) << node.out();
    const auto opened = js.peer().wait_for(
        [&](const json& e) { return e.value("event", "") == "connection:open" && e.value("peer", "") == node.id(); },
        20s);
    ASSERT_TRUE(opened.has_value()) << node.out();
    EXPECT_EQ(opened->value("direction", ""), "inbound");
    EXPECT_TRUE(node.logged("Connection established with: " + js.id())) << node.out();
  }

  Js other;
  const std::string wrong_id = js.address().substr(0, js.address().find("/p2p/")) + "/p2p/" + other.id();
  GossipNode node({"--bootstrap-peers", wrong_id});
  // js sees our handshake begin, and the connection end without ever being upgraded.
  const auto closed = js.peer().wait_for(
      [&](const json& e) { return e.value("event", "") == "inbound-closed" && !e.value("upgraded", true); }, 20s);
  ASSERT_TRUE(closed.has_value()) << node.out();
  EXPECT_EQ(node.out().find("Connection established with:"), std::string::npos) << node.out();
  EXPECT_TRUE(node.process().running());
}

TEST_F(GossipInterop, TwoNodesFormAMeshThatCarriesWhatJsPublishes) {
  GossipNode first;
  GossipNode second({"--bootstrap-peers", first.address()});
  ASSERT_TRUE(second.logged("Connection established with: " + first.id())) << second.out();
  Js js;
  ASSERT_NO_FATAL_FAILURE(js.join(first, kBlocks));
  // The nodes graft each other at a heartbeat (the first comes after 5 s, then
  // every 10 s); until then the first node keeps what js sends to itself.
  // Each try is a new block, so none is a repeat.
  const std::string forwarded = "from peer " + first.id();
  std::uint64_t index = 20;
  const bool arrived = vl::test::wait_until(
      [&] {
        js.publish(kBlocks, block_message(index), "try " + std::to_string(index), first.id());
        ++index;
        return second.logged(forwarded, 1s);
      },
      60s, std::chrono::milliseconds(0));
  ASSERT_TRUE(arrived) << second.out();
  // The first node forwards in its gossip layer before its event loop logs
  // the block, so the second may log first: wait for the line.
  EXPECT_TRUE(first.logged("Received block #20 from peer " + js.id())) << first.out();
}

// Local discovery, inside the test's own loopback-only network: js (which
// queries every second) and the node each log the other and connect, and the
// gossip then flows over the connection discovery made.
TEST_F(GossipInterop, MdnsFindsJsBothWaysAndGossipFlows) {
  Js js("StrictSign", {"PEER_MDNS=1"});
  GossipNode node;
  ASSERT_TRUE(node.logged("mDNS discovered peer: " + js.id() + " at /ip4/127.0.0.1/tcp/")) << node.out();
  const auto found = js.peer().wait_for(
      [&](const json& e) { return e.value("event", "") == "mdns-discovered" && e.value("peer", "") == node.id(); },
      30s);
  ASSERT_TRUE(found.has_value()) << "js never heard of the node";
  const auto addrs = found->value("addrs", std::vector<std::string>{});
  // js gives the addresses without their /p2p suffix.
  const std::string dialable = node.address().substr(0, node.address().find("/p2p/"));
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), dialable), addrs.end()) << found->dump();
  ASSERT_TRUE(node.logged("Connection established with: " + js.id())) << node.out();
  ASSERT_NO_FATAL_FAILURE(js.expect_reader(node, kBlocks));
  js.publish(kBlocks, block_message(21), "found", node.id());
  EXPECT_TRUE(node.logged("Received block #21 from peer " + js.id())) << node.out();
}

// A second node started next to the first finds it by its own query at start,
// and the first hears of the second from the second's answer.
TEST_F(GossipInterop, ASecondNodeFindsTheFirstByMdns) {
  GossipNode first;
  GossipNode second;
  EXPECT_TRUE(second.logged("mDNS discovered peer: " + first.id() + " at /ip4/127.0.0.1/tcp/")) << second.out();
  EXPECT_TRUE(first.logged("mDNS discovered peer: " + second.id() + " at /ip4/127.0.0.1/tcp/")) << first.out();
  EXPECT_TRUE(second.logged("Connection established with: " + first.id())) << second.out();
  EXPECT_TRUE(first.logged("Connection established with: " + second.id())) << first.out();
}

}  // namespace
}  // namespace velmora::p2p::test
