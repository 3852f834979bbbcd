// A pool of at most a few SQLite connections, each driven by a thread of its
// own, so that database work never runs on the threads that serve HTTP.
// Jobs wait first come, first served; a job that waits too long for a free
// connection fails with "pool timed out while waiting for an open connection".
// Connections open on demand, close when idle too long or old enough, and are
// tested before each job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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
  // A job that throws is reported on standard error and dropped with what it
  // holds; the pool goes on. A transaction a job leaves open is rolled back
  // before the connection's next job (or, failing that, the connection is
  // closed).
  using Job = std::function<void(vl::Result<Connection*, DbError>)>;

  // Fails when the pool's timer thread cannot be started.
  static vl::Result<std::shared_ptr<ConnectionPool>, DbError> create(ConnectionSettings settings, PoolOptions options);
  // Fails the jobs still waiting and tells every thread to end once its job is
  // done. On another thread it waits until they have ended, so every
  // connection is closed when it returns; on a pool thread (a job let go of
  // the last handle) it waits for nothing, and the threads end on their own.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void submit(Job job);

  std::size_t open_connections_for_test() const;
  // No job waiting or running.
  bool idle_for_test() const;

 private:
  struct Shared;
  explicit ConnectionPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Every thread holds the shared part, so it lives as long as they need it,
  // whichever thread lets go of the pool last.
  std::shared_ptr<Shared> shared_;
};

}  // namespace vl_api
