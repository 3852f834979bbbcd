// Internal to the swarm: one upgraded connection (Noise-encrypted TCP carrying
// a Yamux session) and the streams on it. Everything runs on the swarm strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/p2p/asio_support.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/noise.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/stream.h"
#include "network/p2p/swarm.h"
#include "network/p2p/yamux_session.h"

namespace velmora::p2p::detail {

class Connection;
class StreamImpl;

// What a connection needs from the swarm that owns it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual bool supports(const std::string& protocol) const = 0;
  virtual void inbound_stream(std::shared_ptr<StreamImpl> stream) = 0;
  virtual void connection_closed(const std::shared_ptr<Connection>& connection, const std::string& cause) = 0;
};

struct UpgradedSocket {
  asio::ip::tcp::socket socket;
  noise::TransportCiphers ciphers;
  noise::FrameDecoder frames;  // holds bytes already read past the handshake
  Bytes plaintext;             // decrypted bytes read past the muxer negotiation
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const Strand& strand, UpgradedSocket upgraded, yamux::Session::Role role, const SwarmConfig& config,
             std::uint64_t id, PeerId peer, Multiaddr remote_address, std::shared_ptr<ConnectionHost> host);

  void start();
  // Sends GoAway (Normal) if possible, then closes.
  void close(const std::string& cause);

  std::uint64_t id() const { return id_; }
  const PeerId& peer() const { return peer_; }
  const Multiaddr& remote_address() const { return remote_address_; }
  bool closed() const { return closed_; }
  // Closed, or closing once its GoAway is out.
  bool closing() const { return closed_ || failing_.has_value(); }
  // Neither closing nor told by the remote's GoAway that it opens no more of
  // our streams: where a new stream can go.
  bool takes_new_streams() const { return !closing() && !session_.remote_went_away(); }
  std::chrono::steady_clock::time_point last_active() const { return last_active_; }

  awaitable<vl::Result<std::shared_ptr<StreamImpl>, P2pError>> open_stream(std::vector<std::string> protocols);

  // Stream operations used by StreamImpl.
  awaitable<vl::Result<Bytes, P2pError>> read_stream(std::uint32_t id, std::size_t max);
  awaitable<vl::Result<void, P2pError>> write_stream(std::uint32_t id, std::span<const std::uint8_t> data);
  void close_stream(std::uint32_t id);
  void reset_stream(std::uint32_t id);
  const Strand& strand() const { return strand_; }

 private:
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<void> idle_loop();
  awaitable<void> accept_stream(std::uint32_t stream_id);
  vl::Result<void, P2pError> handle_plaintext(std::span<const std::uint8_t> plaintext);
  void fail(const std::string& cause);  // flush what is queued (a GoAway), then close
  void finish(const std::string& cause);
  void touch() { last_active_ = std::chrono::steady_clock::now(); }
  // Traffic on one stream is use of the connection unless that stream is
  // ours and still waiting for the peer to take it.
  void touch(std::uint32_t stream_id) {
    if (!trying_.contains(stream_id)) touch();
  }
  // Streams other than those of trying_ are open.
  bool in_use() const;

  Strand strand_;
  asio::ip::tcp::socket socket_;
  noise::TransportCiphers ciphers_;
  noise::FrameDecoder frames_;
  Bytes early_plaintext_;
  yamux::Session session_;
  SwarmConfig config_;
  std::uint64_t id_;
  PeerId peer_;
  Multiaddr remote_address_;
  // Weak: the swarm owns its connections, not the other way round, so a
  // swarm whose shutdown never ran (its context stopped first) is not kept
  // alive by them.
  std::weak_ptr<ConnectionHost> host_;
  Notifier changed_;
  Notifier writer_wake_;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_active_;
  // When the socket last took bytes, or had nothing to take.
  std::chrono::steady_clock::time_point last_write_progress_;
  std::size_t unsent_ = 0;  // sealed bytes the socket has not taken yet
  std::optional<std::string> failing_;
  bool closed_ = false;
  // Our streams whose protocol negotiation is still running.
  std::set<std::uint32_t> trying_;
};

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Connection> connection, std::uint32_t id, PeerId peer)
      : connection_(std::move(connection)), id_(id), peer_(std::move(peer)) {}

  const std::string& protocol() const override { return protocol_; }
  const PeerId& peer() const override { return peer_; }
  std::uint64_t connection_id() const override { return connection_->id(); }
  awaitable<vl::Result<Bytes, P2pError>> read() override;
  awaitable<vl::Result<void, P2pError>> write(Bytes data) override;
  void close_write() override;
  void reset() override;

  // The same on the strand itself, for the negotiation (the Channel of
  // asio_support.h).
  awaitable<vl::Result<Bytes, P2pError>> read_some();
  awaitable<vl::Result<void, P2pError>> write_here(Bytes data);

  void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }
  // Bytes that arrived with the negotiation; handed out before anything else.
  void set_early_data(Bytes bytes) { early_ = std::move(bytes); }
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::uint32_t id_;
  PeerId peer_;
  std::string protocol_;
  Bytes early_;
};

// The byte channel the negotiation reads and writes on the strand.
struct StreamChannel {
  StreamImpl& stream;
  awaitable<vl::Result<Bytes, P2pError>> read_some() { return stream.read_some(); }
  awaitable<vl::Result<void, P2pError>> write(Bytes data) { return stream.write_here(std::move(data)); }
};

}  // namespace velmora::p2p::detail
