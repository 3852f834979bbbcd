// A bounded multi-producer, single-consumer queue for Asio coroutines.
//
// Senders wait (without blocking their thread) while the queue is full. The
// queue closes when the last Sender is gone; the receiver still drains what
// was queued before it sees the end. A send fails once the Receiver is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vl::async {

namespace detail {

// A parked coroutine and the executor it must be resumed on.
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void()> handler;
};
using Waiters = std::deque<Waiter>;

inline void resume(Waiter waiter) {
  boost::asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

inline void wake_all(Waiters& waiters) {
  while (!waiters.empty()) {
    resume(std::move(waiters.front()));
    waiters.pop_front();
  }
}

// Suspends the calling coroutine until `ready()` holds (checked under `lock`)
// or a waker resumes it; the handler is parked in `waiters` meanwhile.
template <typename Ready>
boost::asio::awaitable<void> wait_until(std::mutex& lock, Waiters& waiters, Ready ready) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        Waiter waiter{executor, std::move(handler)};
        std::unique_lock guard(lock);
        if (ready()) {
          guard.unlock();
          resume(std::move(waiter));
          return;
        }
        waiters.push_back(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

template <typename T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex lock;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    detail::Waiters waiting_senders;
    detail::Waiters waiting_receivers;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        const std::lock_guard guard(state_->lock);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the queue is full. False when the receiver
    // is gone; the value is dropped then.
    boost::asio::awaitable<bool> send(T value) {
      State& s = *state_;
      for (;;) {
        {
          const std::lock_guard guard(s.lock);
          if (!s.receiver_alive) co_return false;
          if (s.items.size() < s.capacity) {
            s.items.push_back(std::move(value));
            detail::wake_all(s.waiting_receivers);
            co_return true;
          }
        }
        co_await detail::wait_until(s.lock, s.waiting_senders,
                                    [&] { return !s.receiver_alive || s.items.size() < s.capacity; });
      }
    }

    // Lets go of this sender early; the last one to go closes the queue.
    void release() {
      if (!state_) return;
      {
        const std::lock_guard guard(state_->lock);
        if (--state_->senders == 0) detail::wake_all(state_->waiting_receivers);
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      const std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      state_->items.clear();
      detail::wake_all(state_->waiting_senders);
    }

    // The next value, or nullopt once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() {
      State& s = *state_;
      for (;;) {
        {
          const std::lock_guard guard(s.lock);
          if (!s.items.empty()) {
            T value = std::move(s.items.front());
            s.items.pop_front();
            detail::wake_all(s.waiting_senders);
            co_return std::optional<T>(std::move(value));
          }
          if (s.senders == 0) co_return std::nullopt;
        }
        co_await detail::wait_until(s.lock, s.waiting_receivers, [&] { return !s.items.empty() || s.senders == 0; });
      }
    }

    // The next value if one is queued, without waiting.
    std::optional<T> try_receive() {
      const std::lock_guard guard(state_->lock);
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> value(std::move(state_->items.front()));
      state_->items.pop_front();
      detail::wake_all(state_->waiting_senders);
      return value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vl::async
