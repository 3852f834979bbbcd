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
#include "db/write_lane.h"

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

  // The same for work that writes: it waits its turn in the write lane, so
  // that writers of this process never wait on each other's SQLite locks.
  // Everything the API-key layer and key creation do runs here, one job after
  // another on one connection and thread of the lane's own: that connection's
  // page cache stays valid from one commit to the next (a write through
  // another connection would void it, and the pages would be read and
  // allocated again), and a job that follows another needs no thread woken.
  template <typename Work, typename Done>
  void run_write(Work work, Done done) const {
    write_lane_->submit(job(std::move(work), std::move(done)));
  }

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

 private:
  Database(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ConnectionPool> writer,
           std::chrono::milliseconds max_wait)
      : pool_(std::move(pool)), write_lane_(std::make_shared<WriteLane>(std::move(writer), max_wait)) {}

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
  std::shared_ptr<WriteLane> write_lane_;
};

}  // namespace vl_api
