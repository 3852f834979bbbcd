#include "network/p2p/swarm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "network/p2p/connection.h"
#include "common/spawn.h"

namespace velmora::p2p {

using namespace detail;
using tcp = asio::ip::tcp;

namespace {

Multiaddr address_of(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  return Multiaddr({Component{ip.is_v4() ? Protocol::Ip4 : Protocol::Ip6, ip.to_string()},
                    Component{Protocol::Tcp, std::to_string(endpoint.port())}});
}

// The plaintext socket, for the first negotiation.
struct RawChannel {
  tcp::socket& socket;
  awaitable<vl::Result<Bytes, P2pError>> read_some() {
    Bytes buffer(4096);
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return Bytes{};
    if (ec) co_return vl::Err(P2pError::io(ec.message()));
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
  for (;;) {
    if (auto frame = frames.next()) co_return std::move(*frame);
    Bytes buffer(8192);
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vl::Err(P2pError::io(ec == asio::error::eof ? "connection closed during the handshake" : ec.message()));
    frames.feed(std::span(buffer.data(), n));
  }
}

// The Noise-encrypted socket, for the muxer negotiation.
struct NoiseChannel {
  tcp::socket& socket;
  noise::FrameDecoder& frames;
  noise::TransportCiphers& ciphers;
  awaitable<vl::Result<Bytes, P2pError>> read_some() {
    auto frame = co_await read_frame(socket, frames);
    if (!frame) co_return vl::Err(frame.error());
    auto plain = ciphers.receive.decrypt({}, *frame);
    if (!plain) co_return vl::Err(plain.error());
    co_return std::move(*plain);
  }
  awaitable<vl::Result<void, P2pError>> write(Bytes data) {
    Bytes wire;
    if (auto r = noise::seal_frames(ciphers.send, data, wire); !r) co_return vl::Err(r.error());
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vl::Err(P2pError::io(ec.message()));
    co_return vl::Result<void, P2pError>();
  }
};

struct Upgraded {
  UpgradedSocket socket;
  PeerId peer;
};

// The socket stays the caller's, so its watchdog can close it; it is moved
// out only once the upgrade succeeded.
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
  vl::Result<std::string, P2pError> security = vl::Err(P2pError{});
  if (dialer) {
    security = co_await select_protocol(raw, plain_decoder, noise_ids);
  } else {
    security = co_await accept_protocol(raw, plain_decoder, is_noise);
  }
  if (!security) co_return vl::Err(security.error());

  // 2. Noise XX.
  noise::FrameDecoder frames;
  frames.feed(plain_decoder.take_remaining());
  noise::Handshake handshake(dialer ? noise::Handshake::Role::Initiator : noise::Handshake::Role::Responder, identity,
                             vl::x25519::generate());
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
  auto ciphers = handshake.split();
  PeerId peer = *handshake.remote_peer();
  // Checked before anything else is said on the connection.
  if (expected && *expected != peer) {
    co_return vl::Err(P2pError::mismatch("peer id mismatch: dialled " + expected->to_base58() + " but the remote is " +
                                         peer.to_base58()));
  }

  // 3. Muxer, inside Noise.
  MultistreamDecoder muxer_decoder;
  NoiseChannel secure{socket, frames, ciphers};
  vl::Result<std::string, P2pError> muxer = vl::Err(P2pError{});
  if (dialer) {
    muxer = co_await select_protocol(secure, muxer_decoder, muxer_ids);
  } else {
    muxer = co_await accept_protocol(secure, muxer_decoder, is_yamux);
  }
  if (!muxer) co_return vl::Err(muxer.error());
  Upgraded out{UpgradedSocket{std::move(socket), std::move(ciphers), std::move(frames), muxer_decoder.take_remaining()},
               std::move(peer)};
  co_return out;
}

}  // namespace

struct Swarm::Subscription::State {
  std::recursive_mutex mutex;  // held while the handler runs, so reset() waits for it
  EventHandler handler;
};

Swarm::Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
Swarm::Subscription::Subscription(Subscription&&) noexcept = default;
Swarm::Subscription& Swarm::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}
Swarm::Subscription::~Subscription() { reset(); }
void Swarm::Subscription::reset() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
  }
  state_.reset();
}

struct Swarm::Impl : ConnectionHost, std::enable_shared_from_this<Swarm::Impl> {
  Impl(asio::io_context& io, vl::ed25519::SigningKey id, SwarmConfig cfg)
      : io(io),
        strand(asio::make_strand(io)),
        identity(std::move(id)),
        local_peer(PeerId::from_public_key(identity.public_key())),
        config(std::move(cfg)) {}

  asio::io_context& io;
  Strand strand;
  vl::ed25519::SigningKey identity;
  PeerId local_peer;
  SwarmConfig config;

  // Subscribers and handlers are added and removed from any thread; they are
  // called on the strand under their own locks, so a caller that removes one
  // knows it is not running any more once the removal returns.
  std::mutex subscribers_mutex;
  std::vector<std::weak_ptr<Subscription::State>> subscribers;
  mutable std::recursive_mutex handlers_mutex;
  std::map<std::string, StreamHandler> handlers;
  PeerValue peer_value;  // under handlers_mutex
  std::atomic<bool> stopping{false};

  // Strand only.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_connection_id = 1;
  // Inbound connections still upgrading, oldest first; closing the socket
  // ends the upgrade.
  std::map<std::uint64_t, std::shared_ptr<tcp::socket>> pending_in;
  std::uint64_t next_pending_id = 1;
  std::size_t pending_outgoing = 0;
  bool shut_down = false;

  void emit(const SwarmEvent& event) {
    std::vector<std::shared_ptr<Subscription::State>> live;
    {
      const std::lock_guard lock(subscribers_mutex);
      std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
      for (const auto& w : subscribers) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& s : live) {
      const std::lock_guard lock(s->mutex);
      if (s->handler) s->handler(event);
    }
  }

  bool supports(const std::string& protocol) const override {
    const std::lock_guard lock(handlers_mutex);
    return handlers.contains(protocol);
  }

  void inbound_stream(std::shared_ptr<StreamImpl> stream) override {
    const std::lock_guard lock(handlers_mutex);
    auto it = handlers.find(stream->protocol());
    if (it == handlers.end()) {
      stream->reset();
      return;
    }
    it->second(std::move(stream));
  }

  void connection_closed(const std::shared_ptr<Connection>& connection, const std::string& cause) override {
    if (connections.erase(connection->id()) == 0) return;
    emit(ConnectionClosed{connection->id(), connection->peer(), cause});
  }

  // Closes the socket when the upgrade overruns its time. The handler owns
  // what it touches, since it may run after the upgrade's frame is gone.
  struct Watchdog {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> fired;
    bool timed_out() const { return *fired; }
    void cancel() const { timer->cancel(); }
  };
  Watchdog watchdog(const std::shared_ptr<tcp::socket>& socket) {
    Watchdog w{std::make_shared<asio::steady_timer>(strand, config.upgrade_timeout), std::make_shared<bool>(false)};
    w.timer->async_wait([socket, fired = w.fired](boost::system::error_code ec) {
      if (!ec) {
        *fired = true;
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    });
    return w;
  }

  // Shared by both directions once the upgrade is done.
  vl::Result<void, P2pError> establish(Upgraded upgraded, const Multiaddr& remote, Endpoint endpoint) {
    if (shut_down) return vl::Err(P2pError{"swarm is shut down"});
    if (connections.size() >= config.max_established) {
      return vl::Err(P2pError::limit("connection limit reached"));
    }
    make_room();
    const auto id = next_connection_id++;
    auto connection = std::make_shared<Connection>(
        strand, std::move(upgraded.socket),
        endpoint == Endpoint::Dialer ? yamux::Session::Role::Client : yamux::Session::Role::Server, config, id,
        upgraded.peer, remote, shared_from_this());
    connections.emplace(id, connection);
    connection->start();
    emit(ConnectionEstablished{id, upgraded.peer, remote, endpoint});
    return {};
  }

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    while (!shut_down) {
      tcp::socket socket(strand);
      boost::system::error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;  // a connection that died in the backlog, or a full fd table
      }
      tcp::endpoint remote_endpoint = socket.remote_endpoint(ec);
      const Multiaddr remote = ec ? Multiaddr() : address_of(remote_endpoint);
      if (config.max_pending_incoming == 0) {
        socket.close(ec);
        emit(IncomingConnectionError{remote, P2pError::limit("too many pending incoming connections")});
        continue;
      }
      while (pending_in.size() >= config.max_pending_incoming) {
        auto oldest = pending_in.begin();
        oldest->second->close(ec);
        pending_in.erase(oldest);
      }
      const std::uint64_t pending_id = next_pending_id++;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      pending_in.emplace(pending_id, shared);
      vl::spawn(strand, upgrade_inbound(shared, pending_id, remote), vl::TaskKind::connection, "p2p inbound upgrade");
    }
  }

  awaitable<void> upgrade_inbound(std::shared_ptr<tcp::socket> socket, std::uint64_t pending_id, Multiaddr remote) {
    auto self = shared_from_this();
    const auto timer = watchdog(socket);
    auto upgraded = co_await upgrade(*socket, identity, false, std::nullopt);
    const bool timed_out = timer.timed_out();
    timer.cancel();
    const bool evicted = pending_in.erase(pending_id) == 0;
    if (evicted && upgraded) upgraded = vl::Err(P2pError::limit("closed to make room for a newer connection"));
    if (!upgraded) {
      emit(IncomingConnectionError{remote, timed_out ? P2pError::timeout("upgrade timed out") : upgraded.error()});
      co_return;
    }
    if (auto r = establish(std::move(*upgraded), remote, Endpoint::Listener); !r) {
      emit(IncomingConnectionError{remote, r.error()});
    }
  }

  awaitable<void> dial_outbound(Multiaddr address) {
    auto self = shared_from_this();
    const auto target = *address.tcp_target();
    const auto expected = address.peer_id();
    auto socket = std::make_shared<tcp::socket>(strand);
    const auto timer = watchdog(socket);
    auto fail = [&](P2pError error) {
      timer.cancel();
      --pending_outgoing;
      emit(OutgoingConnectionError{address, std::move(error)});
    };
    tcp::resolver resolver(strand);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) {
      fail(P2pError::refused("cannot resolve " + target.host + ": " + ec.message()));
      co_return;
    }
    // Keep to the address family the multiaddress names.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      const auto ip = entry.endpoint().address();
      if ((target.host_protocol == Protocol::Ip4 || target.host_protocol == Protocol::Dns4) && !ip.is_v4()) continue;
      if ((target.host_protocol == Protocol::Ip6 || target.host_protocol == Protocol::Dns6) && !ip.is_v6()) continue;
      endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
      fail(P2pError::refused("no address for " + target.host));
      co_return;
    }
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      fail(timer.timed_out() ? P2pError::timeout("connect timed out") : P2pError::refused("connect failed: " + ec.message()));
      co_return;
    }
    auto upgraded = co_await upgrade(*socket, identity, true, expected);
    if (!upgraded) {
      fail(timer.timed_out() ? P2pError::timeout("upgrade timed out") : upgraded.error());
      co_return;
    }
    timer.cancel();
    --pending_outgoing;
    if (auto r = establish(std::move(*upgraded), address, Endpoint::Dialer); !r) {
      emit(OutgoingConnectionError{address, r.error()});
    }
  }

  awaitable<vl::Result<Multiaddr, P2pError>> listen(Multiaddr address) {
    if (shut_down) co_return vl::Err(P2pError{"swarm is shut down"});
    const auto target = address.tcp_target();
    if (!target || (target->host_protocol != Protocol::Ip4 && target->host_protocol != Protocol::Ip6) ||
        address.peer_id()) {
      co_return vl::Err(P2pError{"cannot listen on " + address.to_string()});
    }
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(target->host, ec);
    if (ec) co_return vl::Err(P2pError{"cannot listen on " + address.to_string()});
    const tcp::endpoint endpoint(ip, target->port);
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    if (acceptor->open(endpoint.protocol(), ec); ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
    if (acceptor->bind(endpoint, ec); ec) {
      co_return vl::Err(P2pError::io("listen on " + address.to_string() + ": " + ec.message()));
    }
    if (acceptor->listen(config.listen_backlog, ec); ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
    const auto bound = acceptor->local_endpoint(ec);
    if (ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
    acceptors.push_back(acceptor);
    vl::spawn(strand, accept_loop(acceptor), vl::TaskKind::essential, "p2p listener");
    Multiaddr out = address_of(bound);
    emit(NewListenAddress{out});
    co_return out;
  }

  awaitable<vl::Result<void, P2pError>> dial(Multiaddr address) {
    if (shut_down) co_return vl::Err(P2pError{"swarm is shut down"});
    if (!address.tcp_target()) co_return vl::Err(P2pError{"cannot dial " + address.to_string() + ": no TCP address"});
    if (address.peer_id() == local_peer) co_return vl::Err(P2pError{"cannot dial our own peer id"});
    if (pending_outgoing >= config.max_pending_outgoing) {
      co_return vl::Err(P2pError::limit("too many pending outgoing connections"));
    }
    ++pending_outgoing;
    vl::spawn(strand, dial_outbound(std::move(address)), vl::TaskKind::connection, "p2p dial");
    co_return vl::Result<void, P2pError>();
  }

  awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_on(std::shared_ptr<Connection> connection,
                                                                 std::vector<std::string> protocols) {
    auto self = shared_from_this();
    auto stream = co_await connection->open_stream(std::move(protocols));
    if (!stream) co_return vl::Err(stream.error());
    co_return std::shared_ptr<Stream>(std::move(*stream));
  }

  // Closes the least useful open connections until a new one fits under the
  // high mark, down to the low mark.
  void make_room() {
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [id, c] : connections) {
      if (!c->closing()) open.push_back(c);
    }
    if (open.size() < config.high_established) return;
    PeerValue value;
    {
      const std::lock_guard lock(handlers_mutex);
      value = peer_value;
    }
    std::map<PeerId, std::int64_t> values;
    for (const auto& c : open) values.try_emplace(c->peer(), value ? value(c->peer()) : 0);
    std::sort(open.begin(), open.end(), [&](const auto& a, const auto& b) {
      const auto va = values[a->peer()];
      const auto vb = values[b->peer()];
      if (va != vb) return va < vb;
      return a->last_active() < b->last_active();
    });
    const std::size_t keep = std::min(config.low_established, config.high_established - 1);
    for (std::size_t i = 0; i + keep < open.size(); ++i) open[i]->close("closed to make room for a new peer");
  }

  void close_all(const std::string& cause) {
    for (auto& acceptor : acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    acceptors.clear();
    for (const auto& [id, socket] : pending_in) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    pending_in.clear();
    const auto open = connections;
    for (const auto& [id, connection] : open) connection->close(cause);
  }

  // Ends everything on the strand. The owner may be gone by now.
  void stop() {
    if (shut_down) return;
    shut_down = true;
    close_all("swarm shut down");
    // A closing connection lives on only as long as its own tasks do.
    connections.clear();
  }
};

Swarm::Swarm(asio::io_context& io, vl::ed25519::SigningKey identity, SwarmConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(identity), std::move(config))) {}

Swarm::~Swarm() { shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }

const vl::ed25519::SigningKey& Swarm::identity() const { return impl_->identity; }

asio::any_io_executor Swarm::executor() const { return impl_->strand; }

Swarm::Subscription Swarm::subscribe(EventHandler handler) {
  auto state = std::make_shared<Subscription::State>();
  state->handler = std::move(handler);
  const std::lock_guard lock(impl_->subscribers_mutex);
  impl_->subscribers.push_back(state);
  return Subscription(std::move(state));
}

void Swarm::set_protocol_handler(std::string protocol, StreamHandler handler) {
  const std::lock_guard lock(impl_->handlers_mutex);
  if (impl_->stopping) return;
  impl_->handlers[std::move(protocol)] = std::move(handler);
}

void Swarm::set_peer_value(PeerValue value) {
  const std::lock_guard lock(impl_->handlers_mutex);
  impl_->peer_value = std::move(value);
}

void Swarm::remove_protocol_handler(const std::string& protocol) {
  const std::lock_guard lock(impl_->handlers_mutex);
  impl_->handlers.erase(protocol);
}

// The public awaitables take their own reference to the state at the call,
// not at the first resumption, so the Swarm object may go before they run.
namespace {

awaitable<vl::Result<Multiaddr, P2pError>> listen_on(std::shared_ptr<Swarm::Impl> impl, Multiaddr address) {
  co_return co_await on_strand<vl::Result<Multiaddr, P2pError>>(
      impl->strand, [&impl, &address]() { return impl->listen(std::move(address)); });
}

awaitable<vl::Result<void, P2pError>> dial_on(std::shared_ptr<Swarm::Impl> impl, Multiaddr address) {
  co_return co_await on_strand<vl::Result<void, P2pError>>(
      impl->strand, [&impl, &address]() { return impl->dial(std::move(address)); });
}

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_to_peer(std::shared_ptr<Swarm::Impl> impl, PeerId peer,
                                                                     std::vector<std::string> protocols) {
  co_return co_await on_strand<vl::Result<std::shared_ptr<Stream>, P2pError>>(
      impl->strand, [&]() -> awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> {
        for (const auto& [id, c] : impl->connections) {
          if (c->peer() == peer && !c->closed()) co_return co_await impl->open_on(c, std::move(protocols));
        }
        co_return vl::Err(P2pError::io("not connected to " + peer.to_base58()));
      });
}

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_on_connection(std::shared_ptr<Swarm::Impl> impl,
                                                                           std::uint64_t connection_id,
                                                                           std::vector<std::string> protocols) {
  co_return co_await on_strand<vl::Result<std::shared_ptr<Stream>, P2pError>>(
      impl->strand, [&]() -> awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> {
        const auto it = impl->connections.find(connection_id);
        if (it == impl->connections.end() || it->second->closed()) {
          co_return vl::Err(P2pError::io("connection " + std::to_string(connection_id) + " is closed"));
        }
        co_return co_await impl->open_on(it->second, std::move(protocols));
      });
}

awaitable<std::vector<PeerId>> peers_of(std::shared_ptr<Swarm::Impl> impl) {
  co_return co_await on_strand<std::vector<PeerId>>(impl->strand, [&]() -> awaitable<std::vector<PeerId>> {
    std::vector<PeerId> peers;
    for (const auto& [id, c] : impl->connections) {
      if (std::find(peers.begin(), peers.end(), c->peer()) == peers.end()) peers.push_back(c->peer());
    }
    co_return peers;
  });
}

}  // namespace

awaitable<vl::Result<Multiaddr, P2pError>> Swarm::listen(Multiaddr address) {
  return listen_on(impl_, std::move(address));
}

awaitable<vl::Result<void, P2pError>> Swarm::dial(Multiaddr address) { return dial_on(impl_, std::move(address)); }

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> Swarm::open_stream(PeerId peer,
                                                                            std::vector<std::string> protocols) {
  return open_to_peer(impl_, std::move(peer), std::move(protocols));
}

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> Swarm::open_stream_on(std::uint64_t connection_id,
                                                                               std::vector<std::string> protocols) {
  return open_on_connection(impl_, connection_id, std::move(protocols));
}

awaitable<std::vector<PeerId>> Swarm::connected_peers() const { return peers_of(impl_); }

void Swarm::disconnect(const PeerId& peer) {
  asio::post(impl_->strand, [impl = impl_, peer]() {
    const auto open = impl->connections;
    for (const auto& [id, c] : open) {
      if (c->peer() == peer) c->close("disconnected by us");
    }
  });
}

void Swarm::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  // Handlers and subscribers go at once, on this thread: the owner may be
  // gone as soon as we return.
  {
    const std::lock_guard lock(impl_->handlers_mutex);
    impl_->handlers.clear();
  }
  std::vector<std::shared_ptr<Subscription::State>> subscribers;
  {
    const std::lock_guard lock(impl_->subscribers_mutex);
    for (const auto& w : impl_->subscribers) {
      if (auto s = w.lock()) subscribers.push_back(std::move(s));
    }
    impl_->subscribers.clear();
  }
  for (const auto& s : subscribers) {
    const std::lock_guard lock(s->mutex);
    s->handler = nullptr;
  }
  // A stopped context runs no handler, so nothing else can touch the strand's
  // state; a context that never ran yet will run the posted stop when it
  // does, or drop it (and with it the last reference) when destroyed.
  if (impl_->io.stopped()) {
    impl_->stop();
  } else {
    asio::post(impl_->strand, [impl = impl_]() { impl->stop(); });
  }
}

}  // namespace velmora::p2p
