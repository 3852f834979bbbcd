// Limits of the connection manager that hostile peers must not turn against
// honest ones: a pending table full of silent connections, connections held
// past the high water mark, and a peer that sends but never reads.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <set>

#include "network/p2p/multistream.h"
#include "network/p2p/noise.h"
#include "network/p2p/swarm.h"
#include "network/p2p/yamux_frame.h"
#include "tests/support/swarm_fixture.h"

namespace velmora::p2p::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

const Multiaddr kLoopback = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();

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

// A peer on a plain blocking socket that completes the upgrade and then only
// writes: yamux pings, whose answers it never reads.
class PingingPeer {
 public:
  explicit PingingPeer(const Multiaddr& address) : socket_(io_) { socket_.connect(endpoint_of(address)); }

  bool upgrade() {
    auto hello = encode_multistream_message(kMultistreamProtocol);
    const auto noise_id = encode_multistream_message(noise::kProtocolId);
    hello.insert(hello.end(), noise_id.begin(), noise_id.end());
    noise::Handshake handshake(noise::Handshake::Role::Initiator, identity_, vl::x25519::generate());
    auto first = handshake.write_message();
    if (!first) return false;
    noise::append_frame(hello, *first);
    boost::asio::write(socket_, boost::asio::buffer(hello));
    MultistreamDecoder negotiation;
    int echoes = 0;
    while (echoes < 2) {
      auto message = negotiation.next();
      if (!message) return false;
      if (message->has_value()) {
        ++echoes;
        continue;
      }
      if (!read_into([&](std::span<const std::uint8_t> b) { negotiation.feed(b); })) return false;
    }
    noise::FrameDecoder frames;
    frames.feed(negotiation.take_remaining());
    std::optional<std::vector<std::uint8_t>> second;
    while (!(second = frames.next())) {
      if (!read_into([&](std::span<const std::uint8_t> b) { frames.feed(b); })) return false;
    }
    if (!handshake.read_message(*second)) return false;
    auto third = handshake.write_message();
    if (!third) return false;
    std::vector<std::uint8_t> wire;
    noise::append_frame(wire, *third);
    ciphers_.emplace(handshake.split());
    auto muxer = encode_multistream_message(kMultistreamProtocol);
    const auto yamux_id = encode_multistream_message(yamux::kProtocolId);
    muxer.insert(muxer.end(), yamux_id.begin(), yamux_id.end());
    if (!noise::seal_frames(ciphers_->send, muxer, wire)) return false;
    boost::asio::write(socket_, boost::asio::buffer(wire));
    return true;
  }

  // Sends pings until the socket has taken nothing for a while.
  void ping_until_stalled() {
    socket_.non_blocking(true);
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = 0; i < 4000; ++i) {
      const auto header = yamux::encode_header({yamux::FrameType::Ping, yamux::kSyn, 0, i});
      pings.insert(pings.end(), header.begin(), header.end());
    }
    std::vector<std::uint8_t> wire;
    auto stalled_since = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    while (std::chrono::steady_clock::now() - stalled_since < 1s) {
      if (offset == wire.size()) {
        wire.clear();
        offset = 0;
        if (!noise::seal_frames(ciphers_->send, pings, wire)) return;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(boost::asio::buffer(wire.data() + offset, wire.size() - offset), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return;
      offset += n;
      stalled_since = std::chrono::steady_clock::now();
    }
  }

 private:
  template <class Feed>
  bool read_into(Feed feed) {
    std::uint8_t buffer[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
    if (ec) return false;
    feed(std::span<const std::uint8_t>(buffer, n));
    return true;
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  vl::ed25519::SigningKey identity_ = vl::ed25519::SigningKey::generate();
  std::optional<noise::TransportCiphers> ciphers_;
};

TEST(SwarmLimits, APeerThatPingsButNeverReadsIsClosedByTheNoProgressRule) {
  IoThreads threads;
  SwarmConfig config;
  config.write_stall_timeout = 2s;
  Node listener(threads.io(), config);
  const Multiaddr address = listener.listen(kLoopback).value();
  PingingPeer peer(address);
  ASSERT_TRUE(peer.upgrade());
  ASSERT_TRUE(listener.events.wait_for<ConnectionEstablished>({}, 20s).has_value());
  peer.ping_until_stalled();
  const auto closed = listener.events.wait_for<ConnectionClosed>({}, 20s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->cause, "peer took nothing of what we send");
}

}  // namespace
}  // namespace velmora::p2p::test
