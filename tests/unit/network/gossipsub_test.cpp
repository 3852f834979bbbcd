// Gossipsub between real swarms on loopback.
#include "network/gossipsub/gossipsub.h"

#include <gtest/gtest.h>

#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/unit/network/gossip_rpcs.h"

namespace velmora::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using test::IoThreads;
using test::Node;
using test::run_blocking;

using test::kLoopback;

using vl::test::bytes_of;

GossipsubConfig fast_config() {
  GossipsubConfig config;
  config.heartbeat_initial_delay = 50ms;
  config.heartbeat_interval = 100ms;
  return config;
}

// Parameters, not captures: the coroutine may outlive the caller's frame.
boost::asio::awaitable<void> store(std::shared_ptr<std::optional<GossipMessage>> out,
                                   boost::asio::awaitable<std::optional<GossipMessage>> reading) {
  *out = co_await std::move(reading);
}

struct GossipNode {
  explicit GossipNode(boost::asio::io_context& io) : node(io), gossip(*node.swarm, fast_config()) {}
  Node node;
  Gossipsub gossip;

  // The next message, or nullopt after `timeout`.
  std::optional<GossipMessage> next(std::chrono::milliseconds timeout = 10s) {
    auto out = std::make_shared<std::optional<GossipMessage>>();
    auto done = boost::asio::co_spawn(node.io, store(out, gossip.next_message()), boost::asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    done.get();
    return *out;
  }
};

// Polls `check` until it holds or ten seconds pass.
bool eventually(const std::function<bool()>& check) { return vl::test::wait_until(check, 10s, 20ms); }

struct TwoGossipNodes : ::testing::Test {
  IoThreads threads;
  std::unique_ptr<GossipNode> a = std::make_unique<GossipNode>(threads.io());
  std::unique_ptr<GossipNode> b = std::make_unique<GossipNode>(threads.io());
  Multiaddr b_address;

  void connect() {
    ASSERT_TRUE(a->gossip.subscribe(kTopic).value());
    ASSERT_TRUE(b->gossip.subscribe(kTopic).value());
    b_address = b->node.listen(kLoopback).value();
    ASSERT_TRUE(a->node.dial(b_address).ok());
    const auto a_id = a->node.swarm->local_peer_id();
    const auto b_id = b->node.swarm->local_peer_id();
    ASSERT_TRUE(eventually([&] {
      const auto at_a = run_blocking(threads.io(), a->gossip.topic_peers(kTopic));
      const auto at_b = run_blocking(threads.io(), b->gossip.topic_peers(kTopic));
      return at_a == std::vector<PeerId>{b_id} && at_b == std::vector<PeerId>{a_id};
    }));
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }
};

TEST_F(TwoGossipNodes, EachSideLearnsTheOthersTopicsAndTheyFormAMesh) {
  connect();
  EXPECT_TRUE(eventually([&] {
    return run_blocking(threads.io(), a->gossip.mesh_peers(kTopic)) ==
               std::vector<PeerId>{b->node.swarm->local_peer_id()} &&
           run_blocking(threads.io(), b->gossip.mesh_peers(kTopic)) ==
               std::vector<PeerId>{a->node.swarm->local_peer_id()};
  }));
}

TEST_F(TwoGossipNodes, APublishedMessageArrivesOnceWithItsAuthorAndId) {
  connect();
  const auto published = run_blocking(threads.io(), a->gossip.publish(kTopic, bytes_of("{\"ChainHeight\":[\"x\",1]}")));
  ASSERT_TRUE(published.ok()) << published.error().message;
  const auto got = b->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, *published);
  EXPECT_EQ(got->topic, kTopic);
  EXPECT_EQ(got->source, a->node.swarm->local_peer_id());
  EXPECT_EQ(got->propagation_source, a->node.swarm->local_peer_id());
  EXPECT_EQ(got->data, bytes_of("{\"ChainHeight\":[\"x\",1]}"));
  EXPECT_EQ(run_blocking(threads.io(), a->gossip.publish(kTopic, bytes_of("{\"ChainHeight\":[\"x\",1]}"))).error().kind,
            GossipErrorKind::Duplicate);
}

// A peer speaking the protocol by hand on its own stream: what it sends
// badly is dropped, the stream stays, and its good messages still arrive.
TEST_F(TwoGossipNodes, OversizedJunkAndUnsignedRpcsAreDroppedWithoutResettingTheStream) {
  ASSERT_TRUE(b->gossip.subscribe(kTopic).value());
  b_address = b->node.listen(kLoopback).value();
  Node raw(threads.io());
  ASSERT_TRUE(raw.dial(b_address).ok());
  ASSERT_TRUE(raw.events.wait_for<ConnectionEstablished>().has_value());
  const std::vector<std::string> protocols{"/meshsub/1.1.0"};
  auto stream = run_blocking(threads.io(), raw.swarm->open_stream(b->node.swarm->local_peer_id(), protocols));
  ASSERT_TRUE(stream.ok()) << stream.error().message;

  const auto& key = raw.swarm->identity();
  auto frame_of = [](const gpb::Message& m) {
    gpb::RPC rpc;
    *rpc.add_publish() = m;
    return encode_rpc_frame(rpc);
  };
  gpb::RPC subscribe;
  subscribe.add_subscriptions()->set_subscribe(true);
  subscribe.mutable_subscriptions(0)->set_topic_id(kTopic);
  auto unsigned_message = sign_message(key, kTopic, bytes_of("unsigned"), 1);
  unsigned_message.clear_signature();
  std::vector<std::uint8_t> wire = encode_rpc_frame(subscribe);
  const auto oversized = frame_of(sign_message(key, kTopic, std::vector<std::uint8_t>(70000, 'x'), 2));
  const std::vector<std::uint8_t> junk{0x04, 0xff, 0xff, 0xff, 0xff};
  const auto no_signature = frame_of(unsigned_message);
  const auto good = frame_of(sign_message(key, kTopic, bytes_of("good"), 3));
  for (const auto* part : {&oversized, &junk, &no_signature, &good})
    wire.insert(wire.end(), part->begin(), part->end());
  ASSERT_TRUE(run_blocking(threads.io(), (*stream)->write(wire)).ok());

  const auto got = b->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes_of("good"));
  EXPECT_EQ(got->propagation_source, raw.swarm->local_peer_id());
  // Same stream, later message.
  ASSERT_TRUE(
      run_blocking(threads.io(), (*stream)->write(frame_of(sign_message(key, kTopic, bytes_of("later"), 4)))).ok());
  const auto later = b->next();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->data, bytes_of("later"));
}

TEST_F(TwoGossipNodes, DestroyingTheGossipLayerEndsTheReader) {
  auto out = std::make_shared<std::optional<GossipMessage>>();
  auto done = boost::asio::co_spawn(threads.io(), store(out, a->gossip.next_message()), boost::asio::use_future);
  a.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(out->has_value());  // nullopt: the end, not a message
}

}  // namespace
}  // namespace velmora::p2p::gossipsub
