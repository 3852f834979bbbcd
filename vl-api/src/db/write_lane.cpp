#include "db/write_lane.h"

namespace vl_api {

void WriteLane::submit(ConnectionPool::Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Waiting{std::move(job), Clock::now() + max_wait_});
    if (running_) return;
    running_ = true;
  }
  start_next();
}

// Hands the oldest job to the pool; its completion starts the one after it.
// Jobs whose wait ran out are failed here, in a loop rather than by recursion.
void WriteLane::start_next() {
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (Clock::now() > next.deadline) {
      next.job(vl::Err(DbError::pool_timed_out()));
      continue;
    }
    pool_->submit([self = shared_from_this(), job = std::move(next.job)](vl::Result<Connection*, DbError> c) mutable {
      job(std::move(c));
      job = nullptr;
      self->start_next();
    });
    return;
  }
}

}  // namespace vl_api
