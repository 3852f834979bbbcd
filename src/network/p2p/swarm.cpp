#include "network/p2p/swarm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>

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
    if (ec) co_return vl::Err(P2pError{ec.message()});
    buffer.resize(n);
    co_return buffer;
  }
  awaitable<vl::Result<void, P2pError>> write(Bytes data) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return vl::Err(P2pError{ec.message()});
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
    if (ec) co_return vl::Err(P2pError{ec == asio::error::eof ? "connection closed during the handshake" : ec.message()});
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
    if (ec) co_return vl::Err(P2pError{ec.message()});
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
      if (ec) co_return vl::Err(P2pError{ec.message()});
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
    co_return vl::Err(P2pError{"peer id mismatch: dialled " + expected->to_base58() + " but the remote is " +
                               peer.to_base58()});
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
  EventHandler on_event;
  std::map<std::string, StreamHandler> handlers;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_connection_id = 1;
  std::size_t pending_incoming = 0;
  std::size_t pending_outgoing = 0;
  bool shut_down = false;

  // Runs `fn` on the strand and waits for it, or runs it inline when already there.
  template <class F>
  auto run_sync(F fn) -> decltype(fn()) {
    if (strand.running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto future = task.get_future();
    asio::post(strand, [&task]() { task(); });
    return future.get();
  }

  void emit(const SwarmEvent& event) {
    if (on_event) on_event(event);
  }

  bool supports(const std::string& protocol) const override { return handlers.contains(protocol); }

  void inbound_stream(std::shared_ptr<StreamImpl> stream) override {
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
      return vl::Err(P2pError{"connection limit reached"});
    }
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
      if (pending_incoming >= config.max_pending_incoming) {
        socket.close(ec);
        emit(IncomingConnectionError{remote, P2pError{"too many pending incoming connections"}});
        continue;
      }
      ++pending_incoming;
      vl::spawn(strand, upgrade_inbound(std::move(socket), remote), vl::TaskKind::connection, "p2p inbound upgrade");
    }
  }

  awaitable<void> upgrade_inbound(tcp::socket accepted, Multiaddr remote) {
    auto self = shared_from_this();
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    const auto timer = watchdog(socket);
    auto upgraded = co_await upgrade(*socket, identity, false, std::nullopt);
    const bool timed_out = timer.timed_out();
    timer.cancel();
    --pending_incoming;
    if (!upgraded) {
      emit(IncomingConnectionError{remote, timed_out ? P2pError{"upgrade timed out"} : upgraded.error()});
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
      fail(P2pError{"cannot resolve " + target.host + ": " + ec.message()});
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
      fail(P2pError{"no address for " + target.host});
      co_return;
    }
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      fail(P2pError{timer.timed_out() ? "connect timed out" : "connect failed: " + ec.message()});
      co_return;
    }
    auto upgraded = co_await upgrade(*socket, identity, true, expected);
    if (!upgraded) {
      fail(timer.timed_out() ? P2pError{"upgrade timed out"} : upgraded.error());
      co_return;
    }
    timer.cancel();
    --pending_outgoing;
    if (auto r = establish(std::move(*upgraded), address, Endpoint::Dialer); !r) {
      emit(OutgoingConnectionError{address, r.error()});
    }
  }

  void close_all(const std::string& cause) {
    for (auto& acceptor : acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    acceptors.clear();
    const auto open = connections;
    for (const auto& [id, connection] : open) connection->close(cause);
  }
};

Swarm::Swarm(asio::io_context& io, vl::ed25519::SigningKey identity, SwarmConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(identity), std::move(config))) {}

Swarm::~Swarm() { shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }

void Swarm::set_event_handler(EventHandler handler) {
  impl_->run_sync([&] { impl_->on_event = std::move(handler); });
}

void Swarm::set_protocol_handler(std::string protocol, StreamHandler handler) {
  impl_->run_sync([&] { impl_->handlers[std::move(protocol)] = std::move(handler); });
}

vl::Result<Multiaddr, P2pError> Swarm::listen(const Multiaddr& address) {
  return impl_->run_sync([&]() -> vl::Result<Multiaddr, P2pError> {
    if (impl_->shut_down) return vl::Err(P2pError{"swarm is shut down"});
    const auto target = address.tcp_target();
    if (!target || (target->host_protocol != Protocol::Ip4 && target->host_protocol != Protocol::Ip6) ||
        address.peer_id()) {
      return vl::Err(P2pError{"cannot listen on " + address.to_string()});
    }
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(target->host, ec);
    if (ec) return vl::Err(P2pError{"cannot listen on " + address.to_string()});
    const tcp::endpoint endpoint(ip, target->port);
    auto acceptor = std::make_shared<tcp::acceptor>(impl_->strand);
    if (acceptor->open(endpoint.protocol(), ec); ec) return vl::Err(P2pError{"listen: " + ec.message()});
    if (acceptor->bind(endpoint, ec); ec) return vl::Err(P2pError{"listen on " + address.to_string() + ": " + ec.message()});
    if (acceptor->listen(impl_->config.listen_backlog, ec); ec) return vl::Err(P2pError{"listen: " + ec.message()});
    const auto bound = acceptor->local_endpoint(ec);
    if (ec) return vl::Err(P2pError{"listen: " + ec.message()});
    impl_->acceptors.push_back(acceptor);
    vl::spawn(impl_->strand, impl_->accept_loop(acceptor), vl::TaskKind::essential, "p2p listener");
    return address_of(bound);
  });
}

vl::Result<void, P2pError> Swarm::dial(const Multiaddr& address) {
  return impl_->run_sync([&]() -> vl::Result<void, P2pError> {
    if (impl_->shut_down) return vl::Err(P2pError{"swarm is shut down"});
    if (!address.tcp_target()) return vl::Err(P2pError{"cannot dial " + address.to_string() + ": no TCP address"});
    if (address.peer_id() == impl_->local_peer) return vl::Err(P2pError{"cannot dial our own peer id"});
    if (impl_->pending_outgoing >= impl_->config.max_pending_outgoing) {
      return vl::Err(P2pError{"too many pending outgoing connections"});
    }
    ++impl_->pending_outgoing;
    vl::spawn(impl_->strand, impl_->dial_outbound(address), vl::TaskKind::connection, "p2p dial");
    return {};
  });
}

void Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols, OpenHandler done) {
  auto impl = impl_;
  vl::spawn(
      impl->strand,
      [impl, peer, protocols = std::move(protocols), done = std::move(done)]() -> awaitable<void> {
        std::shared_ptr<Connection> connection;
        for (const auto& [id, c] : impl->connections) {
          if (c->peer() == peer && !c->closed()) {
            connection = c;
            break;
          }
        }
        if (!connection) {
          done(vl::Err(P2pError{"not connected to " + peer.to_base58()}));
          co_return;
        }
        auto stream = co_await connection->open_stream(protocols);
        if (!stream) {
          done(vl::Err(stream.error()));
          co_return;
        }
        done(std::shared_ptr<Stream>(std::move(*stream)));
      },
      vl::TaskKind::connection, "p2p stream open");
}

std::vector<PeerId> Swarm::connected_peers() const {
  return impl_->run_sync([&] {
    std::vector<PeerId> peers;
    for (const auto& [id, c] : impl_->connections) {
      if (std::find(peers.begin(), peers.end(), c->peer()) == peers.end()) peers.push_back(c->peer());
    }
    return peers;
  });
}

void Swarm::disconnect(const PeerId& peer) {
  impl_->run_sync([&] {
    const auto open = impl_->connections;
    for (const auto& [id, c] : open) {
      if (c->peer() == peer) c->close("disconnected by us");
    }
  });
}

void Swarm::shutdown() {
  const auto stop = [&] {
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->close_all("swarm shut down");
    // Each connection holds the swarm as its host; letting go of them here
    // breaks that cycle, and a closing connection lives on only as long as
    // its own tasks do.
    impl_->connections.clear();
    // The owner may be gone once shutdown returns: nothing calls back into it.
    impl_->on_event = nullptr;
    impl_->handlers.clear();
  };
  // A stopped context runs no handler, so the strand cannot be waited on.
  if (impl_->io.stopped()) {
    stop();
  } else {
    impl_->run_sync(stop);
  }
}

}  // namespace velmora::p2p
