// Whether the client of a request is still waiting for its answer. The server
// marks the caller gone when the client closes its connection or resets its
// stream before the answer, so that work done only for that answer (a call to
// another service, say) can stop early instead of running to its deadline.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace vl::http {

class Caller {
 public:
  Caller() = default;
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool gone() const {
    const std::lock_guard lock(mutex_);
    return gone_;
  }

  // `callback` runs once when the caller goes away, on the server's thread, or
  // at once on this thread if it already has. It replaces a callback set before
  // that has not run. It must not call back into this object.
  void on_gone(std::function<void()> callback) {
    {
      const std::lock_guard lock(mutex_);
      if (!gone_) {
        callback_ = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }

  // The server's: the client left before its answer.
  void mark_gone() {
    std::function<void()> callback;
    {
      const std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
      callback = std::move(callback_);
    }
    if (callback) callback();
  }

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> callback_;
};

}  // namespace vl::http
