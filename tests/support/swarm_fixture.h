// Running swarms on a real io_context for tests: events are collected and
// waited for with a deadline.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "network/p2p/swarm.h"

namespace velmora::p2p::test {

class IoThreads {
 public:
  explicit IoThreads(unsigned n = 2) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

// Runs a coroutine on `io` and waits for its value from a test thread.
template <class T>
T run_blocking(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&out, &task]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::use_future)
      .get();
  return std::move(*out);
}

class EventLog {
 public:
  void push(const SwarmEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // The first event satisfying `match`, waiting up to `timeout`.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> match = [](const T&) { return true; },
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (const auto* t = std::get_if<T>(&e); t && (!match || match(*t))) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SwarmEvent> events_;
};

// A swarm with its events recorded.
struct Node {
  Node(boost::asio::io_context& io, SwarmConfig config = {})
      : io(io), swarm(std::make_unique<Swarm>(io, vl::ed25519::SigningKey::generate(), config)) {
    subscription = swarm->subscribe([this](const SwarmEvent& e) { events.push(e); });
  }
  vl::Result<Multiaddr, P2pError> listen(const Multiaddr& address) { return run_blocking(io, swarm->listen(address)); }
  vl::Result<void, P2pError> dial(const Multiaddr& address) { return run_blocking(io, swarm->dial(address)); }
  std::vector<PeerId> connected_peers() { return run_blocking(io, swarm->connected_peers()); }

  boost::asio::io_context& io;
  EventLog events;
  std::unique_ptr<Swarm> swarm;
  Swarm::Subscription subscription;
};

inline const std::string kEchoProtocol = "/vl-test/echo/1.0.0";

// Echoes every byte back and closes its side when the remote does.
inline boost::asio::awaitable<void> echo(std::shared_ptr<Stream> stream) {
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

inline Swarm::StreamHandler echo_handler(boost::asio::io_context& io) {
  return [&io](std::shared_ptr<Stream> stream) { boost::asio::co_spawn(io, echo(std::move(stream)), boost::asio::detached); };
}

inline boost::asio::awaitable<vl::Result<std::vector<std::uint8_t>, P2pError>> echo_round_trip_async(
    Swarm& swarm, PeerId peer, std::vector<std::uint8_t> payload) {
  // Named, not braced: g++ 12 miscompiles initializer lists in co_await expressions.
  std::vector<std::string> protocols(1, kEchoProtocol);
  auto opened = co_await swarm.open_stream(std::move(peer), std::move(protocols));
  if (!opened) co_return vl::Err(opened.error());
  auto stream = *opened;
  // Write while reading: the echo cannot flow back unless we keep reading.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto writer = [stream, payload = std::move(payload)]() mutable -> boost::asio::awaitable<void> {
    if (auto w = co_await stream->write(std::move(payload)); w) stream->close_write();
  };
  boost::asio::co_spawn(executor, std::move(writer), boost::asio::detached);
  std::vector<std::uint8_t> received;
  for (;;) {
    auto data = co_await stream->read();
    if (!data) co_return vl::Err(data.error());
    if (data->empty()) co_return received;
    received.insert(received.end(), data->begin(), data->end());
  }
}

// Sends `payload` on a fresh stream, half-closes, and gathers the echo.
inline vl::Result<std::vector<std::uint8_t>, P2pError> echo_round_trip(Swarm& swarm, const PeerId& peer,
                                                                        std::vector<std::uint8_t> payload,
                                                                        std::chrono::seconds timeout) {
  using Echo = vl::Result<std::vector<std::uint8_t>, P2pError>;
  auto out = std::make_shared<std::optional<Echo>>();
  auto future = boost::asio::co_spawn(
      swarm.executor(),
      [out, task = echo_round_trip_async(swarm, peer, std::move(payload))]() mutable -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
      },
      boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) return vl::Err(P2pError::timeout("echo timed out"));
  future.get();
  return std::move(**out);
}

inline std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  return out;
}

}  // namespace velmora::p2p::test
