// A pool of at most a few SQLite connections, each driven by a thread of its
// own, so that database work never runs on the threads that serve HTTP.
// Jobs wait first come, first served; a job that waits too long for a free
// connection fails with "pool timed out while waiting for an open connection".
// Connections open on demand, close when idle too long or old enough, and are
// tested before each job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.h"
#include "db/connection.h"
#include "db/db_error.h"

namespace vl_api {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
};

class ConnectionPool {
 public:
  // Runs on a pool thread with a connection, or with the reason there is none.
  using Job = std::function<void(vl::Result<Connection*, DbError>)>;

  ConnectionPool(ConnectionSettings settings, PoolOptions options);
  // Fails the jobs still waiting, lets running ones finish, closes every connection.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void submit(Job job);

  std::size_t open_connections_for_test() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Job job;
    Clock::time_point deadline;
  };

  void spawn_workers_locked();
  void worker_main();
  vl::Result<void, DbError> make_ready(std::unique_ptr<Connection>& connection);
  void timer_main();

  const ConnectionSettings settings_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable timer_wake_;
  std::condition_variable workers_gone_;
  std::deque<Waiting> queue_;  // deadlines ascend from front to back
  std::size_t workers_ = 0;  // live threads, each holding at most one connection
  std::size_t waiting_workers_ = 0;
  bool closing_ = false;
  std::atomic<std::size_t> open_connections_{0};
  std::thread timer_;
};

}  // namespace vl_api
