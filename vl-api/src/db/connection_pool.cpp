#include "db/connection_pool.h"

#include <system_error>
#include <utility>
#include <vector>

namespace vl_api {

ConnectionPool::ConnectionPool(ConnectionSettings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options) {
  timer_ = std::thread([this] { timer_main(); });
}

ConnectionPool::~ConnectionPool() {
  std::deque<Waiting> abandoned;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandoned.swap(queue_);
  }
  work_ready_.notify_all();
  timer_wake_.notify_all();
  for (Waiting& w : abandoned) w.job(vl::Err(DbError::pool_closed()));
  timer_.join();
  std::unique_lock lock(mutex_);
  workers_gone_.wait(lock, [this] { return workers_ == 0; });
}

void ConnectionPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      const bool was_empty = queue_.empty();
      queue_.push_back(Waiting{std::move(job), Clock::now() + options_.acquire_timeout});
      spawn_workers_locked();
      if (was_empty) timer_wake_.notify_one();
      work_ready_.notify_one();
      return;
    }
  }
  job(vl::Err(DbError::pool_closed()));
}

// Starts threads while more jobs wait than idle threads can take, up to the cap.
void ConnectionPool::spawn_workers_locked() {
  while (queue_.size() > waiting_workers_ && workers_ < options_.max_connections && !closing_) {
    ++workers_;
    ++waiting_workers_;  // it will take a job as soon as it runs
    try {
      // Detached: the destructor waits for `workers_` to reach zero instead,
      // and a thread touches nothing of the pool after giving up its count.
      std::thread([this] { worker_main(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the jobs wait for a running one, or time out.
      --workers_;
      --waiting_workers_;
      return;
    }
  }
}

void ConnectionPool::worker_main() {
  std::unique_ptr<Connection> connection;
  bool counted_waiting = true;  // spawn_workers_locked counted this thread as waiting
  auto last_used = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!counted_waiting) ++waiting_workers_;
    counted_waiting = false;
    const bool woke = work_ready_.wait_until(lock, last_used + options_.idle_timeout,
                                             [this] { return closing_ || !queue_.empty(); });
    --waiting_workers_;
    if (closing_ || !woke) break;  // closing, or idle for too long

    Waiting waiting = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto ready = make_ready(connection);
    if (ready) {
      waiting.job(connection.get());
    } else {
      waiting.job(vl::Err(std::move(ready).error()));
    }
    waiting.job = nullptr;  // drop what the job holds before waiting again
    last_used = Clock::now();
    lock.lock();
    if (!connection) break;  // it could not open: give the slot back
  }
  if (connection) --open_connections_;
  --workers_;
  spawn_workers_locked();  // jobs may still wait if this thread gave up
  if (workers_ == 0) workers_gone_.notify_all();
  std::unique_ptr<Connection> leaving = std::move(connection);
  lock.unlock();
  // `this` may be gone from here on; only the thread's own connection is left.
  leaving.reset();
}

// Closes a connection past its lifetime or failing its test, then opens one if
// none is left.
vl::Result<void, DbError> ConnectionPool::make_ready(std::unique_ptr<Connection>& connection) {
  if (connection && (Clock::now() - connection->opened_at() >= options_.max_lifetime || !connection->ping())) {
    connection.reset();
    --open_connections_;
  }
  if (connection) return {};
  auto opened = Connection::open(settings_);
  if (!opened) return vl::Err(std::move(opened).error());
  connection = std::move(opened).value();
  ++open_connections_;
  return {};
}

void ConnectionPool::timer_main() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (queue_.empty()) {
      timer_wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      continue;
    }
    const auto deadline = queue_.front().deadline;
    timer_wake_.wait_until(lock, deadline, [&] { return closing_ || queue_.empty() || queue_.front().deadline != deadline; });
    std::vector<Waiting> expired;
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.front().deadline <= now) {
      expired.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (expired.empty()) continue;
    lock.unlock();
    for (Waiting& w : expired) w.job(vl::Err(DbError::pool_timed_out()));
    expired.clear();
    lock.lock();
  }
}

std::size_t ConnectionPool::open_connections_for_test() const { return open_connections_.load(); }

}  // namespace vl_api
