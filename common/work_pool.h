// A fixed set of threads for work too heavy for the threads that serve
// sockets: run there, it would hold up every other connection's reads and
// writes. The queue is bounded; the callers' own limits keep it short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vl {

class WorkPool {
 public:
  // `threads` 0: half the processor cores, at least two.
  WorkPool(unsigned threads, std::size_t max_queued);
  // Drops work not yet started and waits for the running work to end. Never
  // destroy it from one of its own threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false, and `job` untouched, when the queue is full.
  bool submit(std::function<void()>& job);
  std::size_t threads() const { return threads_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vl
