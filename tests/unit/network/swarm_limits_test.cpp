// Limits of the connection manager that hostile peers must not turn against
// honest ones: a pending table full of silent connections, connections held
// past the high water mark, and a peer that sends but never reads.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <set>

#include "network/p2p/swarm.h"
#include "tests/support/pinging_peer.h"
#include "tests/support/swarm_fixture.h"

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

}  // namespace
}  // namespace velmora::p2p::test
