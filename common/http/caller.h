// Whether the client of a request is still waiting for its answer. The server
// marks the caller gone when the client closes its connection or resets its
// stream before the answer, so that work done only for that answer (a call to
// another service, say) can stop early instead of running to its deadline.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vl::http {

class Caller {
 public:
  Caller() = default;
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Lock-free: work asks it before each job it might skip.
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // `callback` runs once when the caller goes away, on the server's thread, or
  // at once on this thread if it already has. Every callback added runs, in
  // the order they were added: a request may start more than one piece of
  // work that ends with its client. It must not call back into this object.
  void add_on_gone(std::function<void()> callback) {
    if (!callback) return;
    {
      const std::lock_guard lock(mutex_);
      if (!gone_.load(std::memory_order_relaxed)) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // The server's: the client left before its answer.
  void mark_gone() {
    std::vector<std::function<void()>> callbacks;
    {
      const std::lock_guard lock(mutex_);
      if (gone_.load(std::memory_order_relaxed)) return;
      gone_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }

 private:
  std::mutex mutex_;  // guards the callbacks and the change of gone_
  std::atomic<bool> gone_{false};
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace vl::http
