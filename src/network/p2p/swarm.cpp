/*
 * Public face of the connection manager: every Swarm member forwards to a shared Impl, and each
 * awaitable hands a copy of that shared pointer to a free coroutine that does the work on the
 * strand through on_strand. The plain calls either lock small mutexes around the handler and
 * subscriber tables or post to the strand. Subscriptions own their State while the Impl keeps only
 * weak references, so a dropped Subscription leaves an expired entry behind. Shutdown clears
 * handlers and subscribers synchronously, then leaves the rest to Impl::stop on the strand.
 */
#include "network/p2p/swarm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "common/spawn.h"
#include "network/p2p/swarm_impl.h"

namespace velmora::p2p {

using namespace detail;
using tcp = asio::ip::tcp;

Swarm::Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
Swarm::Subscription::Subscription(Subscription&&) noexcept = default;
// The current registration is dropped first, so assigning over a live Subscription unregisters its
// handler; the self-check keeps x = std::move(x) from cutting its own registration.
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
    // Cleared under the state's mutex, so this waits for any other holder of that mutex to finish
    // before returning.
    const std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
  }
  state_.reset();
}

// Impl lives behind a shared_ptr so that posted work and pending awaitables can keep it after the
// Swarm is destroyed.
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
  // The Impl keeps this entry without owning it (shutdown locks each one), so the returned
  // Subscription holds the reference that keeps the handler registered.
  impl_->subscribers.push_back(state);
  return Subscription(std::move(state));
}

void Swarm::set_protocol_handler(std::string protocol, StreamHandler handler) {
  const std::lock_guard lock(impl_->handlers_mutex);
  // Checked under the same mutex that shutdown takes after raising stopping, so a handler set
  // during shutdown is either refused here or cleared there, never left behind.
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
  // The lambda captures by reference: impl and address live in this coroutine's frame until
  // on_strand completes, and address is moved only inside the lambda, on the strand.
  co_return co_await on_strand<vl::Result<Multiaddr, P2pError>>(
      impl->strand, [&impl, &address]() { return impl->listen(std::move(address)); });
}

awaitable<vl::Result<void, P2pError>> dial_on(std::shared_ptr<Swarm::Impl> impl, Multiaddr address) {
  co_return co_await on_strand<vl::Result<void, P2pError>>(
      impl->strand, [&impl, &address]() { return impl->dial(std::move(address)); });
}

// The connection a new stream to `peer` goes to: the first after `after`
// (wrapping round) that takes new streams and is not in `skip`. NotConnected
// only when the peer has no open connection at all, so that a caller may
// take the answer for the close of every one it knew.
vl::Result<std::shared_ptr<Connection>, P2pError> choose_connection(const Swarm::Impl& impl, const PeerId& peer,
                                                                    const std::vector<std::uint64_t>& skip,
                                                                    std::uint64_t after) {
  // open is raised before the stream and skip filters, so a peer whose open connections are all
  // skipped or refusing streams gets Io, not NotConnected.
  bool open = false;
  std::shared_ptr<Connection> first;
  for (const auto& [id, c] : impl.connections) {
    if (c->peer() != peer || c->closed()) continue;
    open = true;
    if (!c->takes_new_streams() || std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    // With qualifying connections met in the order 3, 5, 8: after 5 returns 8 here, while after 8
    // finds none larger and falls back to 3.
    if (id > after) return c;
    if (!first) first = c;
  }
  if (first) return first;
  if (!open) return vl::Err(P2pError::not_connected("not connected to " + peer.to_base58()));
  return vl::Err(P2pError::io("no connection to " + peer.to_base58() + " takes a new stream"));
}

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_to_peer(std::shared_ptr<Swarm::Impl> impl, PeerId peer,
                                                                      std::vector<std::string> protocols) {
  co_return co_await on_strand<vl::Result<std::shared_ptr<Stream>, P2pError>>(
      impl->strand, [&]() -> awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> {
        // With an empty skip and after 0, the first qualifying connection whose id is above zero
        // wins, else the first qualifying one.
        auto chosen = choose_connection(*impl, peer, {}, 0);
        if (!chosen) co_return vl::Err(chosen.error());
        co_return co_await impl->open_on(*chosen, std::move(protocols));
      });
}

awaitable<vl::Result<std::uint64_t, P2pError>> connection_for(std::shared_ptr<Swarm::Impl> impl, PeerId peer,
                                                              std::vector<std::uint64_t> skip, std::uint64_t after) {
  co_return co_await on_strand<vl::Result<std::uint64_t, P2pError>>(
      impl->strand, [&]() -> awaitable<vl::Result<std::uint64_t, P2pError>> {
        auto chosen = choose_connection(*impl, peer, skip, after);
        if (!chosen) co_return vl::Err(chosen.error());
        co_return (*chosen)->id();
      });
}

awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> open_on_connection(std::shared_ptr<Swarm::Impl> impl,
                                                                            std::uint64_t connection_id,
                                                                            std::vector<std::string> protocols) {
  co_return co_await on_strand<vl::Result<std::shared_ptr<Stream>, P2pError>>(
      impl->strand, [&]() -> awaitable<vl::Result<std::shared_ptr<Stream>, P2pError>> {
        const auto it = impl->connections.find(connection_id);
        // A missing id and a closed connection both count as gone; one that is still open but
        // takes no new streams is left to open_on.
        if (it == impl->connections.end() || it->second->closed()) {
          co_return vl::Err(P2pError::not_connected("connection " + std::to_string(connection_id) + " is closed"));
        }
        co_return co_await impl->open_on(it->second, std::move(protocols));
      });
}

awaitable<std::vector<PeerId>> peers_of(std::shared_ptr<Swarm::Impl> impl) {
  co_return co_await on_strand<std::vector<PeerId>>(impl->strand, [&]() -> awaitable<std::vector<PeerId>> {
    std::vector<PeerId> peers;
    for (const auto& [id, c] : impl->connections) {
      // A peer with several connections is listed once, in first-seen order.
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

awaitable<vl::Result<std::uint64_t, P2pError>> Swarm::stream_connection(PeerId peer, std::vector<std::uint64_t> skip,
                                                                        std::uint64_t after) {
  return connection_for(impl_, std::move(peer), std::move(skip), after);
}

awaitable<std::vector<PeerId>> Swarm::connected_peers() const { return peers_of(impl_); }

void Swarm::disconnect(const PeerId& peer) {
  asio::post(impl_->strand, [impl = impl_, peer]() {
    // Iterates a copy of the table so that close may change impl->connections while the loop runs;
    // impl and peer are captured by value, so the Swarm may already be gone.
    const auto open = impl->connections;
    for (const auto& [id, c] : open) {
      if (c->peer() == peer) c->close("disconnected by us");
    }
  });
}

void Swarm::shutdown() {
  // exchange makes every call after the first return here at once.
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
    // Strong references are taken under the table's lock, and each handler is cleared only after
    // it is released, so no thread holds the table mutex and a state mutex at once.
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
