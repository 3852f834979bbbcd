// The connection manager: listens and dials over TCP, upgrades each
// connection (multistream-select, Noise, multistream-select, Yamux), routes
// inbound streams to protocol handlers and reports connection events.
//
// All work runs on one strand of the given io_context, which must be running
// for any of the calls below to complete. Events and handlers are called on
// that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/ed25519.h"
#include "common/result.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/stream.h"
#include "network/p2p/yamux_session.h"

namespace boost::asio {
class io_context;
}

namespace velmora::p2p {

struct SwarmConfig {
  // The whole upgrade of one connection, inbound or outbound, TCP connect included.
  std::chrono::milliseconds upgrade_timeout{std::chrono::seconds(10)};
  // Protocol negotiation on one stream.
  std::chrono::milliseconds negotiation_timeout{std::chrono::seconds(10)};
  // A connection without any open stream for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  int listen_backlog = 1024;
  std::size_t max_pending_incoming = 64;
  std::size_t max_pending_outgoing = 64;
  std::size_t max_established = 256;
  yamux::Config yamux;
};

enum class Endpoint : std::uint8_t { Dialer, Listener };

struct ConnectionEstablished {
  std::uint64_t connection_id;
  PeerId peer;
  Multiaddr remote_address;
  Endpoint endpoint;
};
struct ConnectionClosed {
  std::uint64_t connection_id;
  PeerId peer;
  std::string cause;
};
struct OutgoingConnectionError {
  Multiaddr address;
  P2pError error;
};
struct IncomingConnectionError {
  Multiaddr remote_address;
  P2pError error;
};
using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError, IncomingConnectionError>;

class Swarm {
 public:
  using EventHandler = std::function<void(const SwarmEvent&)>;
  using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;
  using OpenHandler = std::function<void(vl::Result<std::shared_ptr<Stream>, P2pError>)>;

  Swarm(boost::asio::io_context& io, vl::ed25519::SigningKey identity, SwarmConfig config = {});
  // Closes every listener and connection.
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;

  // Set these before listening or dialling.
  void set_event_handler(EventHandler handler);
  // Inbound streams asking for `protocol` go to `handler`; any other protocol
  // is answered "na".
  void set_protocol_handler(std::string protocol, StreamHandler handler);

  // Binds a TCP listener (/ip4 or /ip6 with /tcp; port 0 picks a free port)
  // and returns the address actually bound.
  vl::Result<Multiaddr, P2pError> listen(const Multiaddr& address);
  // Starts a dial. An address that names no TCP endpoint, our own peer id, or
  // a full dial queue is refused at once; otherwise the outcome arrives as a
  // ConnectionEstablished or OutgoingConnectionError event. A /p2p suffix must
  // match the authenticated peer.
  vl::Result<void, P2pError> dial(const Multiaddr& address);
  // Opens a stream on an established connection to `peer`, offering the
  // protocols in order.
  void open_stream(const PeerId& peer, std::vector<std::string> protocols, OpenHandler done);
  std::vector<PeerId> connected_peers() const;
  void disconnect(const PeerId& peer);
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::p2p
