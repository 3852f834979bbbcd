// The service's database: a shared handle on the SQLite file's connections,
// a pool of them for any work and one more of its own for the writers. Copies
// share both, which live as long as the last copy. Every statement runs on a
// thread of theirs; callers get the outcome through a callback there, never
// by blocking a thread that serves requests.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "db/db_error.h"

namespace vl_api {

class Database {
 public:
  // Opens the pool with one connection straight away, so that a file that
  // cannot be opened is reported now, then creates the schema.
  static vl::Result<Database, DbError> connect(const std::string& path, PoolOptions options = {});

  // Runs `work(Connection&)` -> vl::Result<T, DbError> on a pool thread and
  // hands its outcome, or the pool's failure, to `done` on that thread.
  template <typename Work, typename Done>
  void run(Work work, Done done) const {
    pool_->submit(job(std::move(work), std::move(done)));
  }

  // The same for work that writes: it waits its turn in the write lane, a
  // pool of one connection and thread that runs its jobs one at a time, in
  // arrival order. SQLite lets one connection write at a time and makes the
  // others sleep in its busy handler (in steps of up to 100 ms, failing after
  // 5 s with "database is locked"); writers that queue here instead never
  // meet each other's locks, so a burst costs one commit after another and no
  // request fails for lock waits. Everything the API-key layer and key
  // creation do runs here: the connection's page cache stays valid from one
  // commit to the next (a write through another connection would void it, and
  // the pages would be read and allocated again), and a job that follows
  // another needs no thread woken. A job that waits `max_wait()` for its turn
  // gets the pool's time-out error then, whatever the job ahead of it does.
  template <typename Work, typename Done>
  void run_write(Work work, Done done) const {
    writer_->submit(job(std::move(work), std::move(done)));
  }

  // How long a job may wait for its connection (PoolOptions::acquire_timeout).
  std::chrono::milliseconds max_wait() const { return max_wait_; }

  // Waits for the outcome: for start-up and tests only, never on a thread
  // that serves requests.
  template <typename Work>
  std::invoke_result_t<Work&, Connection&> run_blocking(Work work) const {
    using Outcome = std::invoke_result_t<Work&, Connection&>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    run(std::move(work), [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    return future.get();
  }

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  bool write_lane_idle_for_test() const { return writer_->idle_for_test(); }

 private:
  Database(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ConnectionPool> writer,
           std::chrono::milliseconds max_wait)
      : pool_(std::move(pool)), writer_(std::move(writer)), max_wait_(max_wait) {}

  template <typename Work, typename Done>
  static ConnectionPool::Job job(Work work, Done done) {
    return [work = std::move(work), done = std::move(done)](vl::Result<Connection*, DbError> c) mutable {
      using Outcome = std::invoke_result_t<Work&, Connection&>;
      if (!c) {
        done(Outcome(vl::Err(std::move(c).error())));
        return;
      }
      done(work(*c.value()));
    };
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<ConnectionPool> writer_;  // of one connection: the write lane
  std::chrono::milliseconds max_wait_;
};

}  // namespace vl_api
