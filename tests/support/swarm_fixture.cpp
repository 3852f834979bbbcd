/*
 * Test scaffolding that runs Swarm objects on an io_context served by a few threads and lets a
 * test thread wait on them. IoThreads owns the io_context and its threads; Node binds a Swarm to
 * one, records each event the swarm raises in an EventLog that tests wait on, and turns the
 * swarm's coroutines into blocking calls through run_blocking. The echo helpers provide a protocol
 * handler that returns every byte and a client that sends a payload and gathers the reply, with a
 * timeout on its blocking form.
 */
#include "tests/support/swarm_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::p2p::test {

// The work guard keeps io_.run() from returning while nothing is queued, so the threads stay up
// between test steps.
IoThreads::IoThreads(unsigned n) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Stopping io_ makes every run() return; the jthreads, declared after io_, are joined as members
// are destroyed, before io_ itself goes.
IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
}

void EventLog::push(const SwarmEvent& e) {
  std::lock_guard lock(mutex_);
  events_.push_back(e);
  // The log keeps what happened, not the closed connection's place, which
  // goes back at once as it would to any subscriber that takes the close.
  if (auto* closed = std::get_if<ConnectionClosed>(&events_.back())) closed->place.reset();
  // Wakes every wait_for, which then scans the whole log again.
  cv_.notify_all();
}

std::vector<SwarmEvent> EventLog::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

// Each node gets a freshly generated signing key; events is declared before subscription, so it
// exists before the first event can be pushed and outlives the subscription.
Node::Node(boost::asio::io_context& io, SwarmConfig config)
    : io(io), swarm(std::make_unique<Swarm>(io, vl::ed25519::SigningKey::generate(), config)) {
  subscription = swarm->subscribe([this](const SwarmEvent& e) { events.push(e); });
}

// Runs the swarm call on io and blocks the calling thread until it finishes; dial and
// connected_peers below work the same way.
vl::Result<Multiaddr, P2pError> Node::listen(const Multiaddr& address) {
  return run_blocking(io, swarm->listen(address));
}

vl::Result<void, P2pError> Node::dial(const Multiaddr& address) { return run_blocking(io, swarm->dial(address)); }

std::vector<PeerId> Node::connected_peers() { return run_blocking(io, swarm->connected_peers()); }

// A read error ends the echo; an empty chunk means the remote has closed its side, so this side
// closes too; a failed write also ends it.
boost::asio::awaitable<void> echo(std::shared_ptr<Stream> stream) {
  for (;;) {
    auto data = co_await stream->read();
    if (!data) co_return;
    if (data->empty()) {
      stream->close_write();
      co_return;
    }
    if (auto w = co_await stream->write(std::move(*data)); !w) co_return;
  }
}

// Captures io by reference, so the io_context must outlive the handler; each stream gets its own
// detached echo coroutine.
Swarm::StreamHandler echo_handler(boost::asio::io_context& io) {
  return [&io](std::shared_ptr<Stream> stream) {
    boost::asio::co_spawn(io, echo(std::move(stream)), boost::asio::detached);
  };
}

boost::asio::awaitable<vl::Result<std::vector<std::uint8_t>, P2pError>> echo_round_trip_async(
    Swarm& swarm, PeerId peer, std::vector<std::uint8_t> payload) {
  // Named, not braced: g++ 12 miscompiles initializer lists in co_await expressions.
  std::vector<std::string> protocols(1, kEchoProtocol);
  auto opened = co_await swarm.open_stream(std::move(peer), std::move(protocols));
  if (!opened) co_return vl::Err(opened.error());
  auto stream = *opened;
  // Write while reading: the echo cannot flow back unless we keep reading.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto writer = [stream, payload = std::move(payload)]() mutable -> boost::asio::awaitable<void> {
    // The write side is closed only when the write succeeds; the read loop below then sees the
    // echo end.
    if (auto w = co_await stream->write(std::move(payload)); w) stream->close_write();
  };
  boost::asio::co_spawn(executor, std::move(writer), boost::asio::detached);
  std::vector<std::uint8_t> received;
  for (;;) {
    auto data = co_await stream->read();
    if (!data) co_return vl::Err(data.error());
    // An empty chunk means the echo side has closed, so everything received so far is the whole
    // reply.
    if (data->empty()) co_return received;
    received.insert(received.end(), data->begin(), data->end());
  }
}

vl::Result<std::vector<std::uint8_t>, P2pError> echo_round_trip(Swarm& swarm, const PeerId& peer,
                                                                std::vector<std::uint8_t> payload,
                                                                std::chrono::seconds timeout) {
  using Echo = vl::Result<std::vector<std::uint8_t>, P2pError>;
  // Held by shared_ptr and captured by the coroutine, so if the wait below times out the
  // still-running coroutine writes into live memory, not into this returned frame.
  auto out = std::make_shared<std::optional<Echo>>();
  auto future = boost::asio::co_spawn(
      swarm.executor(),
      [out, task = echo_round_trip_async(swarm, peer, std::move(payload))]() mutable -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
      },
      boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) return vl::Err(P2pError::timeout("echo timed out"));
  // get() rethrows any exception the coroutine ended with; otherwise out holds its result.
  future.get();
  return std::move(**out);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // The i/251 term shifts the 256-byte cycle: i=0 gives 0 but i=256 gives 1, and i=251 gives
  // (7781+1)&0xff = 102.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  return out;
}

}  // namespace velmora::p2p::test
