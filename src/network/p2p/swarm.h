// The connection manager: listens and dials over TCP, upgrades each
// connection (multistream-select, Noise, multistream-select, Yamux), routes
// inbound streams to protocol handlers and reports connection events.
//
// All work runs on one strand of the given io_context. No call blocks its
// thread: the operations are awaitables that may be awaited from any executor
// (the caller resumes on its own), and the plain calls only post work.
// Events and stream handlers run on the strand; keep them short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
  // A connection without any open stream for this long is closed. A stream
  // we opened counts only once the peer took it, so opens it refuses or
  // resets keep no connection up.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // A connection whose peer takes none of what we have to send for this
  // long is closed, the HTTP servers' no-progress rule.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(30)};
  int listen_backlog = 1024;
  // A full pending table makes room by closing its oldest entry, so
  // connections that never speak cannot lock out a peer that does.
  std::size_t max_pending_incoming = 64;
  std::size_t max_pending_outgoing = 64;
  // Established connections, those still closing and those whose close a
  // subscriber still holds (see ConnectionClosed::place) included; past it new
  // ones are refused, and the listeners accept none until one goes, so they
  // wait in the listen backlog.
  std::size_t max_established = 256;
  // High and low water marks of open established connections: a connection
  // that reaches the high mark is taken, and the least useful others (see
  // set_peer_value) are closed down to the low mark, so peers that merely
  // hold connections cannot lock out new ones. The gap to max_established
  // leaves room for those still sending their GoAway.
  std::size_t high_established = 192;
  std::size_t low_established = 160;
  yamux::Config yamux;
};

enum class Endpoint : std::uint8_t { Dialer, Listener };

// Every subscriber sees a connection's ConnectionEstablished before anything
// else of it (its inbound streams, its ConnectionClosed). A connection that
// ends while it starts is never announced: its end comes as the failure of
// its establishment (IncomingConnectionError or OutgoingConnectionError).
struct ConnectionEstablished {
  std::uint64_t connection_id;
  PeerId peer;
  Multiaddr remote_address;
  Endpoint endpoint;
};
class ConnectionPlace;
struct ConnectionClosed {
  std::uint64_t connection_id;
  PeerId peer;
  std::string cause;
  // The closed connection keeps its place among the established ones while
  // any copy of this event lives: a subscriber that queues the event for a
  // reader that lags thereby holds back new connections, as a stack that is
  // not polled would, so its queue stays within twice max_established
  // connection events. Null in events not raised by a swarm.
  std::shared_ptr<const ConnectionPlace> place;
};
struct OutgoingConnectionError {
  Multiaddr address;
  P2pError error;
};
struct IncomingConnectionError {
  Multiaddr remote_address;
  P2pError error;
};
// A listener is bound; `address` carries the port actually bound.
struct NewListenAddress {
  Multiaddr address;
};
using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                                IncomingConnectionError, NewListenAddress>;

class Swarm {
 public:
  using EventHandler = std::function<void(const SwarmEvent&)>;
  using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

  // Keeps an event handler registered; destroying it unregisters the handler
  // and waits for a call of it that is running on the strand right then, so
  // the handler may capture its owner. Never blocks on the strand itself.
  class Subscription {
   public:
    struct State;
    Subscription() = default;
    explicit Subscription(std::shared_ptr<State> state);
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

   private:
    std::shared_ptr<State> state_;
  };

  Swarm(boost::asio::io_context& io, vl::ed25519::SigningKey identity, SwarmConfig config = {});
  // Starts the shutdown and returns at once, even when the io_context never
  // runs; no handler or subscriber is called after it returns.
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  const vl::ed25519::SigningKey& identity() const;
  // The strand everything runs on, for layers (gossip) that share it.
  boost::asio::any_io_executor executor() const;

  // Any number of subscribers, each seeing every event from its subscription on.
  [[nodiscard]] Subscription subscribe(EventHandler handler);
  // Inbound streams asking for `protocol` go to `handler`; any other protocol
  // is answered "na". Set them before listening or dialling.
  void set_protocol_handler(std::string protocol, StreamHandler handler);
  void remove_protocol_handler(const std::string& protocol);
  // How useful a peer is when connections must be closed for room: lower
  // goes first, and among equals the one idle longest. Called on the strand,
  // so it may read state kept there (the gossip layer's). Unset: all equal.
  using PeerValue = std::function<std::int64_t(const PeerId&)>;
  void set_peer_value(PeerValue value);

  // Binds a TCP listener (/ip4 or /ip6 with /tcp; port 0 picks a free port)
  // and returns the address actually bound; subscribers also see it as a
  // NewListenAddress event.
  boost::asio::awaitable<vl::Result<Multiaddr, P2pError>> listen(Multiaddr address);
  // Starts a dial. An address that names no TCP endpoint, our own peer id, or
  // a full dial queue is refused at once; otherwise the outcome arrives as a
  // ConnectionEstablished or OutgoingConnectionError event. A /p2p suffix must
  // match the authenticated peer (else PeerIdMismatch).
  boost::asio::awaitable<vl::Result<void, P2pError>> dial(Multiaddr address);
  // Opens a stream on an established connection to `peer`, offering the
  // protocols in order. Connections that are closing or got the remote's
  // GoAway are passed over: when only such are left, an Io error.
  // NotConnected when the peer has no open connection: the close of each it
  // had was told before the answer.
  boost::asio::awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_stream(PeerId peer,
                                                                                    std::vector<std::string> protocols);
  // The connection open_stream would pick, for a caller that must know where
  // its stream goes before it opens it (to tell a connection that refused
  // from the others): the first after `after` (wrapping round) that is not in
  // `skip`. Fails as open_stream does when none is left.
  boost::asio::awaitable<vl::Result<std::uint64_t, P2pError>> stream_connection(PeerId peer,
                                                                                std::vector<std::uint64_t> skip,
                                                                                std::uint64_t after);
  // The same on one given connection; NotConnected when it is gone, an Io
  // error when it is closing or got the remote's GoAway.
  boost::asio::awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_stream_on(
      std::uint64_t connection_id, std::vector<std::string> protocols);
  boost::asio::awaitable<std::vector<PeerId>> connected_peers() const;
  // Closes every connection to `peer`; never blocks.
  void disconnect(const PeerId& peer);
  // Closes every listener and connection; never blocks, may be called twice.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::p2p
