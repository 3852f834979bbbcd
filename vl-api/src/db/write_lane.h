// Runs jobs on its pool, of one connection, one at a time, in arrival order.
// SQLite lets one connection write at a time and makes the others sleep in
// its busy handler (in steps of up to 100 ms, failing after 5 s with
// "database is locked"); writers that queue here instead never meet each
// other's locks, so a burst costs one commit after another and no request
// fails for lock waits.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "db/connection_pool.h"

namespace vl_api {

class WriteLane : public std::enable_shared_from_this<WriteLane> {
 public:
  WriteLane(std::shared_ptr<ConnectionPool> pool, std::chrono::milliseconds max_wait)
      : pool_(std::move(pool)), max_wait_(max_wait) {}

  // A job that waited longer than `max_wait` in the lane gets the pool's
  // time-out error instead of a connection.
  void submit(ConnectionPool::Job job);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    ConnectionPool::Job job;
    Clock::time_point deadline;
  };
  void start_next();

  const std::shared_ptr<ConnectionPool> pool_;
  const std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::deque<Waiting> queue_;
  bool running_ = false;  // a job of the lane is with the pool
};

}  // namespace vl_api
