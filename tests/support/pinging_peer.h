// A peer on a plain blocking socket that completes the upgrade (multistream,
// Noise, multistream, Yamux) and then only writes: yamux pings, whose answers
// it never reads, so the other side's pongs can only queue.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ed25519.h"
#include "common/x25519.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/multistream.h"
#include "network/p2p/noise.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/yamux_frame.h"

namespace velmora::p2p::test {

class PingingPeer {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit PingingPeer(const Multiaddr& address) : socket_(io_) {
    const auto target = *address.tcp_target();
    socket_.connect({boost::asio::ip::make_address(target.host), target.port});
  }

  PeerId id() const { return PeerId::from_public_key(identity_.public_key()); }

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

  // Opens stream 1 and proposes `protocol` on it without waiting for the
  // answer: an open stream keeps the connection from counting as idle, so
  // only the no-progress rule can close it.
  bool open_stream(std::string_view protocol) {
    auto proposal = encode_multistream_message(kMultistreamProtocol);
    const auto wanted = encode_multistream_message(protocol);
    proposal.insert(proposal.end(), wanted.begin(), wanted.end());
    const auto header =
        yamux::encode_header({yamux::FrameType::Data, yamux::kSyn, 1, static_cast<std::uint32_t>(proposal.size())});
    std::vector<std::uint8_t> plain(header.begin(), header.end());
    plain.insert(plain.end(), proposal.begin(), proposal.end());
    std::vector<std::uint8_t> wire;
    if (!noise::seal_frames(ciphers_->send, plain, wire)) return false;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(wire), ec);
    return !ec;
  }

  // Sends pings until the socket has taken nothing for a while.
  void ping_until_stalled() {
    ping(
        std::numeric_limits<std::uint64_t>::max(), [] { return false; }, std::chrono::seconds(1));
  }

  // Sends up to `count` pings as fast as the socket takes them, until the
  // other side closes, `stop()` says so, or the socket took nothing for
  // `stall`. Returns how many pings the socket took.
  std::uint64_t ping(std::uint64_t count, const std::function<bool()>& stop, std::chrono::milliseconds stall) {
    socket_.non_blocking(true);
    constexpr std::uint32_t kBatch = 4000;
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      const auto header = yamux::encode_header({yamux::FrameType::Ping, yamux::kSyn, 0, i});
      pings.insert(pings.end(), header.begin(), header.end());
    }
    std::vector<std::uint8_t> wire;
    auto stalled_since = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    std::uint64_t sealed = 0;
    while (std::chrono::steady_clock::now() - stalled_since < stall && !stop()) {
      if (offset == wire.size()) {
        if (sealed >= count) return sealed;
        wire.clear();
        offset = 0;
        if (!noise::seal_frames(ciphers_->send, pings, wire)) return sealed;
        sealed += kBatch;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(boost::asio::buffer(wire.data() + offset, wire.size() - offset), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) return sealed - kBatch;
      offset += n;
      stalled_since = std::chrono::steady_clock::now();
    }
    return sealed;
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

}  // namespace velmora::p2p::test
