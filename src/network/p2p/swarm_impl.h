// Internal to the swarm's units: the swarm's state on its strand. Its
// listening and dialling live in swarm_dial.cpp, apart from the rest, so that
// neither unit compiles for long.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/p2p/asio_support.h"
#include "network/p2p/connection.h"
#include "network/p2p/swarm.h"
#include "network/p2p/upgrade.h"

namespace velmora::p2p {

// Only the swarm's own units include this; they speak in the Asio helpers' terms.
using namespace detail;
using tcp = asio::ip::tcp;

struct Swarm::Subscription::State {
  std::recursive_mutex mutex;  // held while the handler runs, so reset() waits for it
  EventHandler handler;
};

// Gives its place back on the swarm's strand, from whatever thread lets go of
// the last copy of the close.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::weak_ptr<Swarm::Impl> swarm) : swarm_(std::move(swarm)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace();

 private:
  std::weak_ptr<Swarm::Impl> swarm_;
};

struct Swarm::Impl : ConnectionHost, std::enable_shared_from_this<Swarm::Impl> {
  Impl(asio::io_context& io, vl::ed25519::SigningKey id, SwarmConfig cfg)
      : io(io),
        strand(asio::make_strand(io)),
        identity(std::move(id)),
        local_peer(PeerId::from_public_key(identity.public_key())),
        config(std::move(cfg)),
        room_made(strand, asio::steady_timer::time_point::max()) {}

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
  // Closed connections whose ConnectionClosed a subscriber still holds; they
  // count against max_established beside `connections`.
  std::size_t held_places = 0;
  // Never expires: cancelled whenever a place is given back, which wakes the
  // listeners that wait for one.
  asio::steady_timer room_made;
  // The connection inside its start() (0 for none), the streams it brought
  // meanwhile and, if it ended there, why.
  std::uint64_t starting = 0;
  std::vector<std::shared_ptr<StreamImpl>> held_streams;
  std::string start_failure;

  // An event raised while subscribers are being told of another waits for
  // it: a subscriber's call may end the connection it is told of, and every
  // subscriber must still see that connection's events in the order they
  // happened.
  std::deque<SwarmEvent> unsent_events;
  bool emitting = false;

  void emit(SwarmEvent event) {
    unsent_events.push_back(std::move(event));
    if (emitting) return;
    emitting = true;
    struct Done {
      bool& emitting;
      ~Done() { emitting = false; }
    } done{emitting};
    while (!unsent_events.empty()) {
      const SwarmEvent next = std::move(unsent_events.front());
      unsent_events.pop_front();
      tell_subscribers(next);
    }
  }

  void tell_subscribers(const SwarmEvent& event) {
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
    // A stream reaches the handlers only once its connection was announced and
    // while its close is still to come, so a handler that counts the
    // connection always sees it go. One that comes while its connection
    // starts waits for the announcement.
    if (stream->connection_id() == starting) {
      held_streams.push_back(std::move(stream));
      return;
    }
    if (const auto it = connections.find(stream->connection_id()); it == connections.end() || it->second->closed()) {
      stream->reset();
      return;
    }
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
    // Never announced, so never announced closed: the end of a connection
    // that had not finished starting is its establishment's failure.
    if (connection->id() == starting) {
      start_failure = cause;
      room_made.cancel();
      return;
    }
    ++held_places;
    emit(ConnectionClosed{connection->id(), connection->peer(), cause,
                          std::make_shared<const ConnectionPlace>(weak_from_this())});
  }

  bool full() const { return connections.size() + held_places >= config.max_established; }

  void place_given_back() {
    --held_places;
    room_made.cancel();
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
    if (full()) return vl::Err(P2pError::limit("connection limit reached"));
    make_room();
    const auto id = next_connection_id++;
    auto connection = std::make_shared<Connection>(
        strand, std::move(upgraded.socket),
        endpoint == Endpoint::Dialer ? yamux::Session::Role::Client : yamux::Session::Role::Server, config, id,
        upgraded.peer, remote, shared_from_this());
    connections.emplace(id, connection);
    if (full()) {
      // The listeners' accepts in progress would take connections there is no
      // place for: they wait for room instead.
      for (const auto& acceptor : acceptors) {
        boost::system::error_code ignored;
        acceptor->cancel(ignored);
      }
    }
    // The connection's reader may run its first steps within start() and
    // meet frames that came with the upgrade: a bad one ends the connection
    // there, before anybody heard of it. Subscribers hear of a connection
    // only once it has started, and then before anything else of it.
    starting = id;
    connection->start();
    starting = 0;
    auto held = std::exchange(held_streams, {});
    if (connection->closed()) {
      for (const auto& stream : held) stream->reset();
      return vl::Err(P2pError::io("connection ended as it started: " + std::exchange(start_failure, {})));
    }
    emit(ConnectionEstablished{id, upgraded.peer, remote, endpoint});
    for (auto& stream : held) inbound_stream(std::move(stream));
    return {};
  }

  // In swarm_dial.cpp.
  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  awaitable<void> upgrade_inbound(std::shared_ptr<tcp::socket> socket, std::uint64_t pending_id, Multiaddr remote);
  awaitable<void> dial_outbound(Multiaddr address);
  awaitable<vl::Result<Multiaddr, P2pError>> listen(Multiaddr address);
  awaitable<vl::Result<void, P2pError>> dial(Multiaddr address);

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
    room_made.cancel();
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

inline ConnectionPlace::~ConnectionPlace() {
  if (auto swarm = swarm_.lock()) asio::post(swarm->strand, [swarm] { swarm->place_given_back(); });
}

}  // namespace velmora::p2p
