#include "db/connection_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/fatal.h"
#include "common/thread_exit.h"

namespace vl_api {
namespace {

using Clock = std::chrono::steady_clock;

// A failing job must not take the service down (a std::thread would end the
// process): its text goes to standard error, and what it holds is dropped,
// an unanswered responder included.
void run_job(ConnectionPool::Job& job, vl::Result<Connection*, DbError> connection) {
  try {
    job(std::move(connection));
  } catch (...) {
    vl::write_failure_line("database job failed");
  }
}

// A job that ends inside a transaction, by a throw or an early return, must not
// leave its statements to whichever job runs next on the connection, nor hold
// SQLite's write lock. A connection that cannot roll back is closed: the next
// job gets a new one.
void leave_transaction(std::unique_ptr<Connection>& connection, std::atomic<std::size_t>& open_connections) {
  if (!connection || sqlite3_get_autocommit(connection->handle()) != 0) return;
  if (connection->execute("ROLLBACK") && sqlite3_get_autocommit(connection->handle()) != 0) return;
  connection.reset();
  --open_connections;
}

}  // namespace

struct ConnectionPool::Shared : std::enable_shared_from_this<Shared> {
  struct Waiting {
    Job job;
    Clock::time_point deadline;
  };

  Shared(ConnectionSettings s, PoolOptions o) : settings(std::move(s)), options(o) {}

  const ConnectionSettings settings;
  const PoolOptions options;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable timer_wake;
  std::condition_variable threads_gone;
  std::deque<Waiting> queue;  // deadlines ascend from front to back
  std::size_t workers = 0;    // live worker threads, each holding at most one connection
  std::size_t waiting_workers = 0;
  std::size_t threads = 0;  // workers and the timer
  bool closing = false;
  std::atomic<std::size_t> open_connections{0};

  // Which pool, if any, the calling thread belongs to.
  static thread_local const Shared* current;

  bool start_thread_locked(void (Shared::*body)()) {
    try {
      // Detached: the thread keeps `self` and counts itself in `threads`,
      // so nobody ever has to join it, least of all itself.
      std::thread([self = shared_from_this(), body] {
        current = self.get();
        ((*self).*body)();
        // Whoever waits for the threads to end may end the process next.
        vl::release_thread_state();
        const std::lock_guard lock(self->mutex);
        if (--self->threads == 0) self->threads_gone.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads;
    return true;
  }

  // Starts threads while more jobs wait than idle threads can take, up to the cap.
  void spawn_workers_locked() {
    while (queue.size() > waiting_workers && workers < options.max_connections && !closing) {
      ++workers;
      ++waiting_workers;  // it will take a job as soon as it runs
      if (!start_thread_locked(&Shared::worker_main)) {
        // No thread to be had now: the jobs wait for a running one, or time out.
        --workers;
        --waiting_workers;
        return;
      }
    }
  }

  void worker_main() {
    std::unique_ptr<Connection> connection;
    bool counted_waiting = true;  // spawn_workers_locked counted this thread as waiting
    auto last_used = Clock::now();
    std::unique_lock lock(mutex);
    for (;;) {
      if (!counted_waiting) ++waiting_workers;
      counted_waiting = false;
      const bool woke =
          work_ready.wait_until(lock, last_used + options.idle_timeout, [this] { return closing || !queue.empty(); });
      --waiting_workers;
      if (closing || !woke) break;  // closing, or idle for too long

      Waiting waiting = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto ready = make_ready(connection);
      const bool opened = ready.ok();
      if (opened) {
        run_job(waiting.job, connection.get());
        leave_transaction(connection, open_connections);
      } else {
        run_job(waiting.job, vl::Err(std::move(ready).error()));
      }
      // Drop what the job holds before waiting again; this may be the pool's
      // last handle, whose destructor then runs here.
      waiting.job = nullptr;
      last_used = Clock::now();
      lock.lock();
      if (!opened) break;  // it could not open: give the slot back
    }
    --workers;
    spawn_workers_locked();  // jobs may still wait if this thread gave up
    lock.unlock();
    if (connection) {
      connection.reset();
      --open_connections;
    }
  }

  // Closes a connection past its lifetime or failing its test, then opens one
  // if none is left.
  vl::Result<void, DbError> make_ready(std::unique_ptr<Connection>& connection) {
    if (connection && (Clock::now() - connection->opened_at() >= options.max_lifetime || !connection->ping())) {
      connection.reset();
      --open_connections;
    }
    if (connection) return {};
    auto opened = Connection::open(settings);
    if (!opened) return vl::Err(std::move(opened).error());
    connection = std::move(opened).value();
    ++open_connections;
    return {};
  }

  // Every deadline is its job's arrival, under the lock, plus the same wait,
  // so with the queue empty none can come before now plus that wait: the
  // timer sleeps that long and an arrival never has to wake it, which would
  // cost a thread switch per job when they come one at a time.
  void timer_main() {
    std::unique_lock lock(mutex);
    while (!closing) {
      const auto deadline = queue.empty() ? Clock::now() + options.acquire_timeout : queue.front().deadline;
      timer_wake.wait_until(lock, deadline, [this] { return closing; });
      std::vector<Waiting> expired;
      const auto now = Clock::now();
      while (!queue.empty() && queue.front().deadline <= now) {
        expired.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      if (expired.empty()) continue;
      lock.unlock();
      for (Waiting& w : expired) run_job(w.job, vl::Err(DbError::pool_timed_out()));
      expired.clear();  // may let go of the pool's last handle, see worker_main
      lock.lock();
    }
  }
};

thread_local const ConnectionPool::Shared* ConnectionPool::Shared::current = nullptr;

vl::Result<std::shared_ptr<ConnectionPool>, DbError> ConnectionPool::create(ConnectionSettings settings,
                                                                            PoolOptions options) {
  auto shared = std::make_shared<Shared>(std::move(settings), options);
  {
    const std::lock_guard lock(shared->mutex);
    if (!shared->start_thread_locked(&Shared::timer_main)) {
      return vl::Err(DbError::configuration("cannot start the pool's timer thread"));
    }
  }
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(shared)));
}

ConnectionPool::~ConnectionPool() {
  std::deque<Shared::Waiting> abandoned;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    abandoned.swap(shared_->queue);
  }
  shared_->work_ready.notify_all();
  shared_->timer_wake.notify_all();
  for (Shared::Waiting& w : abandoned) run_job(w.job, vl::Err(DbError::pool_closed()));
  abandoned.clear();
  if (Shared::current == shared_.get()) return;
  std::unique_lock lock(shared_->mutex);
  shared_->threads_gone.wait(lock, [this] { return shared_->threads == 0; });
}

void ConnectionPool::submit(Job job) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->closing) {
      shared_->queue.push_back(Shared::Waiting{std::move(job), Clock::now() + shared_->options.acquire_timeout});
      shared_->spawn_workers_locked();
      shared_->work_ready.notify_one();
      return;
    }
  }
  run_job(job, vl::Err(DbError::pool_closed()));
}

std::size_t ConnectionPool::open_connections_for_test() const { return shared_->open_connections.load(); }

bool ConnectionPool::idle_for_test() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->queue.empty() && shared_->waiting_workers == shared_->workers;
}

}  // namespace vl_api
