// A peer on a plain blocking socket that completes the upgrade (multistream,
// Noise, multistream, Yamux) by hand and then writes and reads Yamux frames as
// its test says, so a test can send what our own swarm never would, in the
// order it picks, and see every frame the other side sends.
#pragma once

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/ed25519.h"
#include "common/x25519.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/multistream.h"
#include "network/p2p/noise.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/yamux_frame.h"
#include "network/p2p/yamux_session.h"

namespace velmora::p2p::test {

class HandMadePeer {
 public:
  using tcp = boost::asio::ip::tcp;
  using Bytes = std::vector<std::uint8_t>;

  explicit HandMadePeer(const Multiaddr& address,
                        vl::ed25519::SigningKey identity = vl::ed25519::SigningKey::generate())
      : socket_(io_), identity_(std::move(identity)) {
    const auto target = *address.tcp_target();
    socket_.connect({boost::asio::ip::make_address(target.host), target.port});
  }

  PeerId id() const { return PeerId::from_public_key(identity_.public_key()); }

  // The port the other side sees this peer dial from.
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

  // `with_muxer` is plaintext sent in the same write as the muxer's
  // negotiation, before the other side has answered it: Yamux frames that
  // reach it together with the upgrade's last bytes. `raw_after` goes in the
  // same write behind them as it is, transport frames the test made itself.
  bool upgrade(std::span<const std::uint8_t> with_muxer = {}, std::span<const std::uint8_t> raw_after = {}) {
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
    frames_.feed(negotiation.take_remaining());
    std::optional<Bytes> second;
    while (!(second = frames_.next())) {
      if (!read_into([&](std::span<const std::uint8_t> b) { frames_.feed(b); })) return false;
    }
    if (!handshake.read_message(*second)) return false;
    auto third = handshake.write_message();
    if (!third) return false;
    Bytes wire;
    noise::append_frame(wire, *third);
    ciphers_.emplace(handshake.split());
    auto muxer = encode_multistream_message(kMultistreamProtocol);
    const auto yamux_id = encode_multistream_message(yamux::kProtocolId);
    muxer.insert(muxer.end(), yamux_id.begin(), yamux_id.end());
    muxer.insert(muxer.end(), with_muxer.begin(), with_muxer.end());
    if (!noise::seal_frames(ciphers_->send, muxer, wire)) return false;
    wire.insert(wire.end(), raw_after.begin(), raw_after.end());
    boost::asio::write(socket_, boost::asio::buffer(wire));
    return true;
  }

  // A transport frame of the right form whose authentication fails: sealed
  // by nobody, so the other side's first decryption of it ends the connection.
  static Bytes bad_frame() {
    Bytes wire;
    noise::append_frame(wire, Bytes(48, 0x5a));
    return wire;
  }

  // Writes transport bytes as they are, unsealed.
  bool send_raw(std::span<const std::uint8_t> wire) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(wire.data(), wire.size()), ec);
    return !ec;
  }

  // A Yamux Data frame opening stream `id` that proposes `protocol` and
  // carries `then` right behind the proposal, without waiting for the answer.
  static Bytes stream_opening(std::uint32_t id, std::string_view protocol, std::span<const std::uint8_t> then = {}) {
    auto payload = encode_multistream_message(kMultistreamProtocol);
    const auto wanted = encode_multistream_message(protocol);
    payload.insert(payload.end(), wanted.begin(), wanted.end());
    payload.insert(payload.end(), then.begin(), then.end());
    return data_frame(id, yamux::kSyn, payload);
  }

  static Bytes data_frame(std::uint32_t id, std::uint16_t flags, std::span<const std::uint8_t> payload) {
    const auto header =
        yamux::encode_header({yamux::FrameType::Data, flags, id, static_cast<std::uint32_t>(payload.size())});
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  // Opens stream 1 and proposes `protocol` on it without waiting for the
  // answer: an open stream keeps the connection from counting as idle, so
  // only the no-progress rule can close it.
  bool open_stream(std::string_view protocol) { return send(stream_opening(1, protocol)); }

  // Seals and writes Yamux frames.
  bool send(std::span<const std::uint8_t> plaintext) {
    Bytes wire;
    if (!noise::seal_frames(ciphers_->send, plaintext, wire)) return false;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(wire), ec);
    return !ec;
  }

  // The plaintext of the next transport frames from the other side, waiting
  // up to `timeout`; nullopt when none came by then, or the connection ended
  // or broke.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Bytes plain;
      while (auto frame = frames_.next()) {
        auto opened = ciphers_->receive.decrypt({}, *frame);
        if (!opened) {
          ended_ = true;
          return std::nullopt;
        }
        plain.insert(plain.end(), opened->begin(), opened->end());
      }
      if (!plain.empty()) return plain;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_into([&](std::span<const std::uint8_t> b) { frames_.feed(b); })) {
        ended_ = true;
        return std::nullopt;
      }
    }
  }

  // False once receive() met the connection's end or a frame it could not open.
  bool open() const { return !ended_; }

 protected:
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
  vl::ed25519::SigningKey identity_;
  std::optional<noise::TransportCiphers> ciphers_;
  noise::FrameDecoder frames_;
  bool ended_ = false;
};

}  // namespace velmora::p2p::test
