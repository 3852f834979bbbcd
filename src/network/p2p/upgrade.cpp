// The upgrade of a TCP connection, in a unit of its own: the negotiations it
// instantiates made the swarm's unit the slowest of the network.
#include "network/p2p/upgrade.h"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace velmora::p2p::detail {
namespace {

using tcp = asio::ip::tcp;

// The plaintext socket, for the first negotiation.
struct RawChannel {
  // Reads at most 4096 bytes per call. End of stream is returned as an empty buffer and left for
  // the negotiation to interpret.
  tcp::socket& socket;
  awaitable<vl::Result<Bytes, P2pError>> read_some() {
    Bytes buffer(4096);
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return Bytes{};
    if (ec) co_return vl::Err(P2pError::io(ec.message()));
    // Shrinks the buffer to the bytes actually read.
    buffer.resize(n);
    co_return buffer;
  }
  awaitable<vl::Result<void, P2pError>> write(Bytes data) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vl::Err(P2pError::io(ec.message()));
    co_return vl::Result<void, P2pError>();
  }
};

// Reads whole 2-byte-length frames from the socket.
awaitable<vl::Result<Bytes, P2pError>> read_frame(tcp::socket& socket, noise::FrameDecoder& frames) {
  // A frame already buffered is returned before anything more is read. Bytes that arrived along
  // with an earlier frame are therefore used first.
  for (;;) {
    if (auto frame = frames.next()) co_return std::move(*frame);
    Bytes buffer(8192);
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    // Unlike RawChannel, end of stream here is an error: the peer left in the middle of the
    // handshake.
    if (ec)
      co_return vl::Err(P2pError::io(ec == asio::error::eof ? "connection closed during the handshake" : ec.message()));
    frames.feed(std::span(buffer.data(), n));
  }
}

// The Noise-encrypted socket, for the muxer negotiation.
struct NoiseChannel {
  tcp::socket& socket;
  noise::FrameDecoder& frames;
  noise::TransportCiphers& ciphers;
  // Each call yields exactly one frame, decrypted with the receive cipher in the order the frames
  // arrived.
  awaitable<vl::Result<Bytes, P2pError>> read_some() {
    auto frame = co_await read_frame(socket, frames);
    if (!frame) co_return vl::Err(frame.error());
    auto plain = ciphers.receive.decrypt({}, *frame);
    if (!plain) co_return vl::Err(plain.error());
    co_return std::move(*plain);
  }
  awaitable<vl::Result<void, P2pError>> write(Bytes data) {
    Bytes wire;
    // seal_frames may split the data across several frames, all written in one go.
    if (auto r = noise::seal_frames(ciphers.send, data, wire); !r) co_return vl::Err(r.error());
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vl::Err(P2pError::io(ec.message()));
    co_return vl::Result<void, P2pError>();
  }
};

}  // namespace

// Runs the three stages on one socket. The bytes each stage's decoder holds past its end are
// handed to the next stage, so nothing that arrived early is lost.
awaitable<vl::Result<Upgraded, P2pError>> upgrade(tcp::socket& socket, const vl::ed25519::SigningKey& identity,
                                                  bool dialer, std::optional<PeerId> expected) {
  // 1. Security protocol.
  // Named vectors, not braced lists: g++ 12 miscompiles initializer lists in
  // co_await expressions.
  const std::vector<std::string> noise_ids(1, std::string(noise::kProtocolId));
  const std::vector<std::string> muxer_ids(1, std::string(yamux::kProtocolId));
  MultistreamDecoder plain_decoder;
  RawChannel raw{socket};
  // No co_await inside ?: either: g++ 12 destroys its temporaries twice.
  const std::function<bool(const std::string&)> is_noise = [](const std::string& p) { return p == noise::kProtocolId; };
  const std::function<bool(const std::string&)> is_yamux = [](const std::string& p) { return p == yamux::kProtocolId; };
  // Starts as an error so that each branch below only has to assign.
  vl::Result<std::string, P2pError> security = vl::Err(P2pError{});
  // The dialer proposes Noise; the listener accepts only a proposal that is_noise matches.
  if (dialer) {
    security = co_await select_protocol(raw, plain_decoder, noise_ids);
  } else {
    security = co_await accept_protocol(raw, plain_decoder, is_noise);
  }
  if (!security) co_return vl::Err(security.error());

  // 2. Noise XX.
  noise::FrameDecoder frames;
  // The multistream reply may have arrived together with the first Noise frame, so those leftover
  // bytes feed the frame decoder.
  frames.feed(plain_decoder.take_remaining());
  // A fresh x25519 key is generated for every upgrade.
  noise::Handshake handshake(dialer ? noise::Handshake::Role::Initiator : noise::Handshake::Role::Responder, identity,
                             vl::x25519::generate());
  // The handshake decides whose turn it is; each message travels as one length-prefixed frame.
  while (!handshake.complete()) {
    if (handshake.is_my_turn_to_write()) {
      auto message = handshake.write_message();
      if (!message) co_return vl::Err(message.error());
      Bytes wire;
      noise::append_frame(wire, *message);
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return vl::Err(P2pError::io(ec.message()));
    } else {
      auto message = co_await read_frame(socket, frames);
      if (!message) co_return vl::Err(message.error());
      if (auto r = handshake.read_message(*message); !r) co_return vl::Err(r.error());
    }
  }
  // Once the handshake is complete, it yields the transport ciphers for each direction.
  auto ciphers = handshake.split();
  PeerId peer = *handshake.remote_peer();
  // Checked before anything else is said on the connection.
  if (expected && *expected != peer) {
    co_return vl::Err(P2pError::mismatch("peer id mismatch: dialled " + expected->to_base58() + " but the remote is " +
                                         peer.to_base58()));
  }

  // 3. Muxer, inside Noise.
  MultistreamDecoder muxer_decoder;
  // Reuses the handshake's frame decoder, so a frame that followed the last handshake message is
  // read encrypted.
  NoiseChannel secure{socket, frames, ciphers};
  vl::Result<std::string, P2pError> muxer = vl::Err(P2pError{});
  if (dialer) {
    muxer = co_await select_protocol(secure, muxer_decoder, muxer_ids);
  } else {
    muxer = co_await accept_protocol(secure, muxer_decoder, is_yamux);
  }
  if (!muxer) co_return vl::Err(muxer.error());
  // The frame decoder and the multistream leftovers move into the result, so the connection
  // continues from the point where the upgrade stopped reading.
  Upgraded out{UpgradedSocket{std::move(socket), std::move(ciphers), std::move(frames), muxer_decoder.take_remaining()},
               std::move(peer)};
  co_return out;
}

}  // namespace velmora::p2p::detail
