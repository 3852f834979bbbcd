#include "common/work_pool.h"

#include <algorithm>

namespace vl {

WorkPool::WorkPool(unsigned threads, std::size_t max_queued) : max_queued_(std::max<std::size_t>(1, max_queued)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Dropped outside the lock: a job's captures may do work when destroyed.
  dropped.clear();
}

bool WorkPool::submit(std::function<void()>& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the pool.
    }
  }
}

}  // namespace vl
