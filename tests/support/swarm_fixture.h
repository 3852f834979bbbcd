// Running swarms on a real io_context for tests: events are collected and
// waited for with a deadline.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
      : swarm(std::make_unique<Swarm>(io, vl::ed25519::SigningKey::generate(), config)) {
    swarm->set_event_handler([this](const SwarmEvent& e) { events.push(e); });
  }
  EventLog events;
  std::unique_ptr<Swarm> swarm;
};

inline const std::string kEchoProtocol = "/vl-test/echo/1.0.0";

// Echoes every byte back and closes its side when the remote does.
inline void serve_echo(std::shared_ptr<Stream> stream) {
  stream->read([stream](vl::Result<std::vector<std::uint8_t>, P2pError> data) {
    if (!data) return;
    if (data->empty()) {
      stream->close_write();
      return;
    }
    stream->write(std::move(*data), [stream](vl::Result<void, P2pError> r) {
      if (r) serve_echo(stream);
    });
  });
}

// Sends `payload` on a fresh stream, half-closes, and gathers the echo.
inline vl::Result<std::vector<std::uint8_t>, P2pError> echo_round_trip(Swarm& swarm, const PeerId& peer,
                                                                        std::vector<std::uint8_t> payload,
                                                                        std::chrono::seconds timeout) {
  auto promise = std::make_shared<std::promise<vl::Result<std::vector<std::uint8_t>, P2pError>>>();
  auto future = promise->get_future();
  swarm.open_stream(peer, {kEchoProtocol}, [promise, payload = std::move(payload)](auto opened) mutable {
    if (!opened) {
      promise->set_value(vl::Err(opened.error()));
      return;
    }
    auto stream = *opened;
    auto received = std::make_shared<std::vector<std::uint8_t>>();
    // Read while writing: the echo cannot flow back unless we keep reading.
    auto reader = std::make_shared<std::function<void()>>();
    *reader = [stream, received, promise, reader]() {
      stream->read([stream, received, promise, reader](vl::Result<std::vector<std::uint8_t>, P2pError> data) {
        if (!data) {
          promise->set_value(vl::Err(data.error()));
          *reader = nullptr;
          return;
        }
        if (data->empty()) {
          promise->set_value(std::move(*received));
          *reader = nullptr;
          return;
        }
        received->insert(received->end(), data->begin(), data->end());
        (*reader)();
      });
    };
    (*reader)();
    stream->write(std::move(payload), [stream](vl::Result<void, P2pError> r) {
      if (r) stream->close_write();
    });
  });
  if (future.wait_for(timeout) != std::future_status::ready) return vl::Err(P2pError{"echo timed out"});
  return future.get();
}

inline std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  return out;
}

}  // namespace velmora::p2p::test
