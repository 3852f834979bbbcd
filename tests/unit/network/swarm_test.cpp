/*
 * Runs swarms over loopback TCP with echo handlers and checks the whole path: dial, upgrade and
 * peer authentication, streams large enough to span many frames, protocol refusal, subscriber
 * delivery, idle closing and the established-connection cap. Further tests run a swarm on a single
 * worker thread, destroy one whose io_context never ran, and feed a listener raw TCP bytes that
 * stall or break the multistream and Noise steps of the upgrade.
 */
#include "network/p2p/swarm.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "network/p2p/multistream.h"
#include "tests/support/swarm_fixture.h"

namespace velmora::p2p::test {
namespace {

using namespace std::chrono_literals;

// Configs are set before start(), which builds both nodes from them, serves the echo protocol on
// each and has b listen; connect() then dials b from a and waits for both sides to report the
// connection.
struct TwoNodes : ::testing::Test {
  IoThreads threads;
  SwarmConfig config_a;
  SwarmConfig config_b;
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
  Multiaddr b_address;

  void start() {
    a = std::make_unique<Node>(threads.io(), config_a);
    b = std::make_unique<Node>(threads.io(), config_b);
    b->swarm->set_protocol_handler(kEchoProtocol, echo_handler(threads.io()));
    a->swarm->set_protocol_handler(kEchoProtocol, echo_handler(threads.io()));
    b_address = b->listen(kLoopback).value();
  }
  void connect() {
    ASSERT_TRUE(a->dial(b_address).ok());
    ASSERT_TRUE(a->events.wait_for<ConnectionEstablished>().has_value());
    ASSERT_TRUE(b->events.wait_for<ConnectionEstablished>().has_value());
  }
  // a is reset before b, and both are gone before the fixture's other members, threads among them,
  // are destroyed.
  void TearDown() override {
    a.reset();
    b.reset();
  }
};

TEST_F(TwoNodes, DialUpgradesAndBothSidesSeeTheAuthenticatedPeer) {
  start();
  EXPECT_NE(b_address.tcp_target()->port, 0);
  // Adding b's own id as a /p2p component makes the dial check who answers; the wrong-id test
  // below takes the same path with another id.
  ASSERT_TRUE(a->dial(b_address.with({Protocol::P2p, b->swarm->local_peer_id().to_base58()})).ok());
  const auto at_a = a->events.wait_for<ConnectionEstablished>();
  const auto at_b = b->events.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->peer, b->swarm->local_peer_id());
  EXPECT_EQ(at_a->endpoint, Endpoint::Dialer);
  EXPECT_EQ(at_b->peer, a->swarm->local_peer_id());
  EXPECT_EQ(at_b->endpoint, Endpoint::Listener);
}

TEST_F(TwoNodes, LargeStreamsEchoBothWays) {
  start();
  connect();
  // Larger than a window, many Yamux frames and several Noise messages.
  const auto payload = pattern(700 * 1024 + 13);
  const auto from_a = echo_round_trip(*a->swarm, b->swarm->local_peer_id(), payload, 20s);
  ASSERT_TRUE(from_a.ok()) << from_a.error().message;
  EXPECT_EQ(*from_a, payload);
  const auto from_b = echo_round_trip(*b->swarm, a->swarm->local_peer_id(), payload, 20s);
  ASSERT_TRUE(from_b.ok()) << from_b.error().message;
  EXPECT_EQ(*from_b, payload);
}

TEST_F(TwoNodes, UnservedProtocolIsRefusedAndTheConnectionStays) {
  start();
  connect();
  const std::vector<std::string> unserved{"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"};
  // Neither protocol has a handler on b, so negotiation ends in a Refused error while the
  // connection stays up for the echo below.
  const auto refused = run_blocking(threads.io(), a->swarm->open_stream(b->swarm->local_peer_id(), unserved));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "peer supports none of the proposed protocols");
  EXPECT_EQ(refused.error().kind, P2pErrorKind::Refused);
  const auto echo = echo_round_trip(*a->swarm, b->swarm->local_peer_id(), pattern(10), 10s);
  ASSERT_TRUE(echo.ok());
}

TEST_F(TwoNodes, WrongPeerIdInTheAddressIsRefused) {
  start();
  const auto other = PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key());
  ASSERT_TRUE(a->dial(b_address.with({Protocol::P2p, other.to_base58()})).ok());
  const auto error = a->events.wait_for<OutgoingConnectionError>();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->error.message.find("peer id mismatch"), std::string::npos) << error->error.message;
  EXPECT_EQ(error->error.kind, P2pErrorKind::PeerIdMismatch);
  EXPECT_TRUE(a->connected_peers().empty());
}

TEST_F(TwoNodes, EverySubscriberSeesEveryEventAndADroppedOneNoMore) {
  start();
  EventLog second;
  EventLog dropped;
  auto keep = a->swarm->subscribe([&](const SwarmEvent& e) { second.push(e); });
  auto drop = a->swarm->subscribe([&](const SwarmEvent& e) { dropped.push(e); });
  // Resetting the handle unsubscribes before any event, so the dropped log must stay empty while
  // the kept one sees the connection.
  drop.reset();
  connect();
  const auto seen = second.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->peer, b->swarm->local_peer_id());
  EXPECT_FALSE(dropped.wait_for<ConnectionEstablished>({}, 1ms).has_value());
  // b's own log also got a NewListenAddress event for the address that listen returned.
  const auto bound = b->events.wait_for<NewListenAddress>();
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->address, b_address);
}

TEST_F(TwoNodes, IdleConnectionsAreClosed) {
  config_a.idle_timeout = 300ms;
  start();
  connect();
  // Only a is given the 300 ms timeout; b must still see the connection close.
  const auto closed = a->events.wait_for<ConnectionClosed>({}, 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->cause, "idle timeout");
  EXPECT_TRUE(b->events.wait_for<ConnectionClosed>({}, 5s).has_value());
}

TEST_F(TwoNodes, DialsRefusedAtOnce) {
  start();
  const auto own = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + a->swarm->local_peer_id().to_base58()).value();
  // Neither a /dnsaddr address nor one naming a's own peer id can be dialled, and dial says so in
  // its immediate result rather than in a later event.
  for (const auto& address : {Multiaddr::parse("/dnsaddr/x.example").value(), own}) {
    EXPECT_FALSE(a->dial(address).ok()) << address.to_string();
  }
}

// At the cap an inbound connection waits in the listen backlog, never
// announced, until its dialer's upgrade runs out of time; a dial of ours is
// refused once upgraded.
TEST_F(TwoNodes, EstablishedCapHoldsBackFurtherConnections) {
  config_b.max_established = 1;
  start();
  // connect() takes b's single place, so c's inbound connection is never upgraded and c's
  // one-second upgrade timeout ends its dial with Timeout.
  connect();
  SwarmConfig impatient;
  impatient.upgrade_timeout = 1s;
  Node c(threads.io(), impatient);
  ASSERT_TRUE(c.dial(b_address).ok());
  const auto gave_up = c.events.wait_for<OutgoingConnectionError>({}, 20s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->error.kind, P2pErrorKind::Timeout);

  const Multiaddr c_address = c.listen(kLoopback).value();
  // b's own outbound dial to c is refused too, once upgraded, with a Limit error.
  ASSERT_TRUE(b->dial(c_address).ok());
  const auto refused = b->events.wait_for<OutgoingConnectionError>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error.message, "connection limit reached");
  EXPECT_EQ(refused->error.kind, P2pErrorKind::Limit);
  const auto seen = b->events.all();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const SwarmEvent& e) { return std::holds_alternative<ConnectionEstablished>(e); }),
            1);
}

// The run time of vl-node may have a single worker: a task on it must be able
// to listen, dial and open streams without waiting on itself.
TEST(SwarmOnOneWorker, ATaskListensDialsAndEchoesWithoutBlockingItsWorker) {
  // With a single worker thread, the swarm's own work and this task share it, so any blocking wait
  // in listen, dial or open would hang.
  IoThreads one(1);
  Node a(one.io());
  Node b(one.io());
  b.swarm->set_protocol_handler(kEchoProtocol, echo_handler(one.io()));
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto bound = co_await b.swarm->listen(kLoopback);
    if (!bound) co_return bound.error().message;
    auto dialled = co_await a.swarm->dial(*bound);
    if (!dialled) co_return dialled.error().message;
    // The dial completes in the background; the stream opens once it has.
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto echoed = co_await echo_round_trip_async(*a.swarm, b.swarm->local_peer_id(), pattern(1000));
      if (echoed) co_return *echoed == pattern(1000) ? "ok" : "echo differs";
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return "never connected";
  };
  auto done = boost::asio::co_spawn(one.io(), task(), boost::asio::use_future);
  // co_spawn with use_future hands the task's string back to this thread.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), "ok");
}

TEST(SwarmLifetime, DestroyingASwarmWhoseRunTimeNeverRanReturns) {
  boost::asio::io_context idle;
  // idle is never run, so nothing the swarm, the subscription or the handler queues on it ever
  // executes before destruction.
  auto swarm = std::make_unique<Swarm>(idle, vl::ed25519::SigningKey::generate());
  auto subscription = swarm->subscribe([](const SwarmEvent&) {});
  swarm->set_protocol_handler(kEchoProtocol, [](std::shared_ptr<Stream>) {});
  swarm.reset();  // used to wait for the strand for ever
  SUCCEED();
}

// Raw TCP peers that never finish, or break, the upgrade.
struct RawPeer : ::testing::Test {
  IoThreads threads;
  std::unique_ptr<Node> node;
  Multiaddr address;
  boost::asio::io_context client_io;
  boost::asio::ip::tcp::socket socket{client_io};

  void start(SwarmConfig config) {
    node = std::make_unique<Node>(threads.io(), config);
    address = node->listen(kLoopback).value();
    const auto target = *address.tcp_target();
    // The raw socket connects straight to the bound TCP port with no upgrade, so the node sees an
    // incoming connection that goes no further.
    socket.connect({boost::asio::ip::make_address(target.host), target.port});
  }
  void TearDown() override { node.reset(); }
};

TEST_F(RawPeer, SilentPeerHitsTheUpgradeTimeout) {
  SwarmConfig config;
  // The raw socket sends nothing, so the 200 ms upgrade timeout is what ends the connection.
  config.upgrade_timeout = 200ms;
  start(config);
  const auto error = node->events.wait_for<IncomingConnectionError>();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error.message, "upgrade timed out");
  EXPECT_EQ(error->error.kind, P2pErrorKind::Timeout);
}

TEST_F(RawPeer, GarbageInsteadOfNegotiationIsRefused) {
  start({});
  // No byte of it is a line feed, so whatever length the reader takes from the first byte, the
  // message it reads cannot end in one.
  const std::string junk = "\x7f" + std::string(200, 'x');
  boost::asio::write(socket, boost::asio::buffer(junk));
  const auto error = node->events.wait_for<IncomingConnectionError>();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error.message, "multistream message does not end with a line feed");
  EXPECT_EQ(error->error.kind, P2pErrorKind::ProtocolViolation);
}

TEST_F(RawPeer, BadNoiseMessageIsRefused) {
  start({});
  // The protocol header and the /noise proposal are written together with the first handshake
  // message, without waiting for the node's replies.
  std::vector<std::uint8_t> hello = encode_multistream_message(kMultistreamProtocol);
  const auto noise = encode_multistream_message("/noise");
  hello.insert(hello.end(), noise.begin(), noise.end());
  // Message 1 carrying a small-order ephemeral key.
  hello.push_back(0);
  // Two length bytes that give 32, followed by the 32 key bytes.
  hello.push_back(32);
  hello.insert(hello.end(), 32, 0);
  boost::asio::write(socket, boost::asio::buffer(hello));
  const auto error = node->events.wait_for<IncomingConnectionError>();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->error.message.find("X25519"), std::string::npos) << error->error.message;
}

}  // namespace
}  // namespace velmora::p2p::test
