// Running swarms on a real io_context for tests: events are collected and
// waited for with a deadline. The coroutines behind these helpers are compiled
// once, in swarm_fixture.cpp, not in every test that includes this.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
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

// A listen address on loopback with a port the system picks.
inline const Multiaddr kLoopback = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();

class IoThreads {
 public:
  explicit IoThreads(unsigned n = 2);
  ~IoThreads();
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
  void push(const SwarmEvent& e);
  // Every event so far, in the order the swarm raised them.
  std::vector<SwarmEvent> all();
  // The first event satisfying `match`, waiting up to `timeout`.
  template <class T>
  std::optional<T> wait_for(
      std::function<bool(const T&)> match = [](const T&) { return true; },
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
  Node(boost::asio::io_context& io, SwarmConfig config = {});
  vl::Result<Multiaddr, P2pError> listen(const Multiaddr& address);
  vl::Result<void, P2pError> dial(const Multiaddr& address);
  std::vector<PeerId> connected_peers();

  boost::asio::io_context& io;
  EventLog events;
  std::unique_ptr<Swarm> swarm;
  Swarm::Subscription subscription;
};

inline const std::string kEchoProtocol = "/vl-test/echo/1.0.0";

// Echoes every byte back and closes its side when the remote does.
boost::asio::awaitable<void> echo(std::shared_ptr<Stream> stream);
Swarm::StreamHandler echo_handler(boost::asio::io_context& io);

// Opens a stream to `peer`, writes `payload` while reading, half-closes, and
// gathers the echo.
boost::asio::awaitable<vl::Result<std::vector<std::uint8_t>, P2pError>> echo_round_trip_async(
    Swarm& swarm, PeerId peer, std::vector<std::uint8_t> payload);

// Sends `payload` on a fresh stream, half-closes, and gathers the echo.
vl::Result<std::vector<std::uint8_t>, P2pError> echo_round_trip(Swarm& swarm, const PeerId& peer,
                                                                std::vector<std::uint8_t> payload,
                                                                std::chrono::seconds timeout);

std::vector<std::uint8_t> pattern(std::size_t size);

}  // namespace velmora::p2p::test
