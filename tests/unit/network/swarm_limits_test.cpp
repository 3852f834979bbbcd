// Limits of the connection manager that hostile peers must not turn against
// honest ones: a pending table full of silent connections, connections held
// past the high water mark, and a peer that sends but never reads.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <mutex>
#include <set>
#include <variant>

#include "network/p2p/swarm.h"
#include "tests/support/pinging_peer.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"

namespace velmora::p2p::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

tcp::endpoint endpoint_of(const Multiaddr& address) {
  const auto target = *address.tcp_target();
  return {boost::asio::ip::make_address(target.host), target.port};
}

TEST(SwarmLimits, AFullPendingTableClosesItsOldestEntryForANewConnection) {
  IoThreads threads;
  SwarmConfig config;
  config.max_pending_incoming = 3;
  config.upgrade_timeout = 60s;  // never reached here: only eviction makes room
  Node listener(threads.io(), config);
  const Multiaddr address = listener.listen(kLoopback).value();
  boost::asio::io_context client_io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(client_io).connect(endpoint_of(address));
  }
  Node honest(threads.io());
  ASSERT_TRUE(honest.dial(address).ok());
  ASSERT_TRUE(honest.events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  // The oldest silent connection was the one closed.
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  boost::asio::read(silent[0], boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST(SwarmLimits, PastTheHighMarkTheLeastUsefulConnectionsCloseForANewPeer) {
  IoThreads threads;
  SwarmConfig config;
  config.high_established = 3;
  config.low_established = 2;
  Node listener(threads.io(), config);
  const Multiaddr address = listener.listen(kLoopback).value();
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Node>(threads.io()));
  const PeerId valued = peers[0]->swarm->local_peer_id();
  listener.swarm->set_peer_value([valued](const PeerId& p) -> std::int64_t { return p == valued ? 100 : 0; });
  // Peers 0, 1, 2 in this order; peer 1 is the one idle longest of those
  // without value.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peers[i]->dial(address).ok());
    ASSERT_TRUE(peers[i]->events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  }
  ASSERT_TRUE(peers[3]->dial(address).ok());
  ASSERT_TRUE(peers[3]->events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  const auto closed = peers[1]->events.wait_for<ConnectionClosed>({}, 20s);
  ASSERT_TRUE(closed.has_value());
  const auto left = listener.connected_peers();
  EXPECT_EQ(std::set<PeerId>(left.begin(), left.end()),
            (std::set<PeerId>{valued, peers[2]->swarm->local_peer_id(), peers[3]->swarm->local_peer_id()}));
}

TEST(SwarmLimits, APeerThatPingsButNeverReadsIsClosedByTheNoProgressRule) {
  IoThreads threads;
  SwarmConfig config;
  config.write_stall_timeout = 2s;
  Node listener(threads.io(), config);
  const Multiaddr address = listener.listen(kLoopback).value();
  PingingPeer peer(address);
  ASSERT_TRUE(peer.upgrade());
  ASSERT_TRUE(listener.events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  peer.ping_until_closed(20s);
  const auto closed = listener.events.wait_for<ConnectionClosed>({}, 20s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->cause, "peer took nothing of what we send");
}

// A subscriber that keeps every connection event and takes none, as the
// network's loop does while it is held: each closed connection keeps its
// place, so no more than twice the connection limit of events ever wait, and
// the peers past it wait in the listen backlog until their upgrade gives up.
// Once the events are taken, the places go back and the next peer gets in.
TEST(SwarmLimits, ASubscriberThatTakesNoCloseHoldsAtMostTwiceTheLimitOfConnectionEvents) {
  constexpr std::size_t kLimit = 3;
  IoThreads threads;
  SwarmConfig config;
  config.max_established = kLimit;
  Node listener(threads.io(), config);
  std::mutex held_mutex;
  std::vector<SwarmEvent> held;
  auto holding = listener.swarm->subscribe([&](const SwarmEvent& e) {
    if (!std::holds_alternative<ConnectionEstablished>(e) && !std::holds_alternative<ConnectionClosed>(e)) return;
    const std::lock_guard lock(held_mutex);
    held.push_back(e);
  });
  const auto held_count = [&] {
    const std::lock_guard lock(held_mutex);
    return held.size();
  };
  const Multiaddr address = listener.listen(kLoopback).value();
  SwarmConfig impatient;
  impatient.upgrade_timeout = 1s;
  std::vector<std::unique_ptr<Node>> peers;
  // Each comes, is announced and goes, one after another, so their places
  // are never taken by open connections.
  const auto come_and_go = [&](Node& peer) {
    if (!peer.dial(address).ok()) return false;
    bool ended = false;
    EXPECT_TRUE(vl::test::wait_until([&] {
      ended = !peer.events.all().empty();
      return ended;
    }));
    if (!peer.events.wait_for<ConnectionEstablished>({}, 0ms)) return false;
    peer.swarm->disconnect(listener.swarm->local_peer_id());
    return peer.events.wait_for<ConnectionClosed>({}, 20s).has_value();
  };
  for (std::size_t i = 0; i < 2 * kLimit; ++i) {
    SCOPED_TRACE(i);
    peers.push_back(std::make_unique<Node>(threads.io(), impatient));
    const bool came = come_and_go(*peers.back());
    if (i < kLimit) {
      ASSERT_TRUE(came);
      ASSERT_TRUE(vl::test::wait_until([&] { return held_count() == 2 * (i + 1); }));
    } else {
      EXPECT_FALSE(came) << "a peer past the limit got in";
      EXPECT_TRUE(peers.back()->events.wait_for<OutgoingConnectionError>({}, 0ms).has_value());
    }
  }
  EXPECT_EQ(held_count(), 2 * kLimit);
  {
    const std::lock_guard lock(held_mutex);
    held.clear();
  }
  Node next(threads.io());
  ASSERT_TRUE(next.dial(address).ok());
  EXPECT_TRUE(next.events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  EXPECT_TRUE(vl::test::wait_until([&] { return held_count() == 1; }));
}

}  // namespace
}  // namespace velmora::p2p::test
