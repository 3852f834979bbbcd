// A value behind a reader-writer lock. Critical sections are short copies and
// assignments, so a blocking std::shared_mutex serves both plain threads and
// the run time's workers without tying the ledger core to an event loop.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmora {

template <typename T>
class RwLocked {
 public:
  explicit RwLocked(T value) : value_(std::move(value)) {}

  T get() const {
    const std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    const std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the read lock.
  template <typename F>
  auto read(F&& f) const {
    const std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace velmora
