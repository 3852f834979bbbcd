/*
 * Counts the bytes held server-wide against a budget and admits answer rooms in arrival order.
 * held_ is an atomic total that release() lowers without taking the lock, while admitted_, the
 * queue and each waiter's state are guarded by mutex_. try_take() admits at once only when nobody
 * queues and the room fits; otherwise wait() queues a waiter and returns a Ticket, which claim()
 * keeps or cancel() hands back. Grants are gathered under the lock and their callbacks run after
 * it is released.
 */
#include "common/http/detail/memory_count.h"

#include <algorithm>

namespace vl::http::detail {

// Raises peak_ to total with a compare-exchange loop. A failed exchange reloads seen, so the loop
// ends once any thread has stored a peak at least as high.
void MemoryCount::note_peak(std::size_t total) {
  std::size_t seen = peak_.load(std::memory_order_relaxed);
  while (seen < total && !peak_.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}

void MemoryCount::release(std::size_t n) {
  if (n == 0) return;
  // Lowers held_ only; admitted_ is changed by give() and cancel().
  held_.fetch_sub(n);
  // Nobody waits on the common path: no lock.
  if (waiting_.load()) serve();
}

bool MemoryCount::fits_locked(std::size_t room) const {
  // With no admitted room, any room fits, even one larger than the budget, so an oversized request
  // can still start.
  if (admitted_ == 0) return true;
  const std::size_t total = held_.load();
  // Tested as room <= budget - total after total <= budget, so no sum can overflow. With budget
  // 100 and 70 held, room 30 fits and 31 does not.
  return total <= budget_ && room <= budget_ - total;
}

void MemoryCount::take_locked(std::size_t room) {
  admitted_ += room;
  note_peak(held_.fetch_add(room) + room);
}

void MemoryCount::serve_locked(Granted& out) {
  // Grants strictly in order: a head that does not fit holds back everyone behind it.
  while (!queue_.empty() && fits_locked(queue_.front()->room)) {
    Waiter& head = *queue_.front();
    take_locked(head.room);
    head.state = State::granted;
    out.push_back(std::move(head.granted));
    queue_.pop_front();
  }
  // Cleared only when the queue is empty, so release() keeps calling serve() while anyone waits.
  if (queue_.empty()) waiting_.store(false);
}

void MemoryCount::serve() {
  Granted ready;
  {
    const std::lock_guard lock(mutex_);
    serve_locked(ready);
  }
  notify(ready);
}

void MemoryCount::notify(Granted& granted) {
  for (const std::function<void()>& tell : granted) {
    if (tell) tell();
  }
}

bool MemoryCount::try_take(std::size_t room) {
  const std::lock_guard lock(mutex_);
  // Refused while anyone queues, so a new request cannot overtake the waiters.
  if (!queue_.empty() || !fits_locked(room)) return false;
  take_locked(room);
  return true;
}

MemoryCount::Ticket MemoryCount::wait(std::size_t room, std::function<void()> granted) {
  auto waiter = std::make_shared<Waiter>();
  waiter->room = room;
  waiter->granted = std::move(granted);
  Granted ready;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(waiter);
    waiter->place = std::prev(queue_.end());
    // Raised before the fit test, which may find room freed since the
    // caller's try_take(); see waiting_.
    waiting_.store(true);
    serve_locked(ready);
  }
  notify(ready);
  return Ticket(shared_from_this(), std::move(waiter));
}

void MemoryCount::give(std::size_t room) {
  if (room == 0) return;
  Granted ready;
  {
    const std::lock_guard lock(mutex_);
    // std::min keeps admitted_ from wrapping below zero.
    admitted_ -= std::min(room, admitted_);
    held_.fetch_sub(room);
    serve_locked(ready);
  }
  notify(ready);
}

void MemoryCount::grow(std::size_t more) {
  if (more == 0) return;
  const std::lock_guard lock(mutex_);
  take_locked(more);
}

std::size_t MemoryCount::admitted() const {
  const std::lock_guard lock(mutex_);
  return admitted_;
}

std::size_t MemoryCount::queued() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t MemoryCount::head_room() const {
  const std::lock_guard lock(mutex_);
  return queue_.empty() ? 0 : queue_.front()->room;
}

bool MemoryCount::Ticket::claim() {
  if (!waiter_) return false;
  {
    const std::lock_guard lock(count_->mutex_);
    // Succeeds only after a grant; a waiting or cancelled ticket returns false.
    if (waiter_->state != State::granted) return false;
    waiter_->state = State::claimed;
  }
  waiter_.reset();
  count_.reset();
  return true;
}

void MemoryCount::Ticket::cancel() {
  if (!waiter_) return;
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  std::shared_ptr<MemoryCount> count = std::move(count_);
  Granted ready;
  {
    const std::lock_guard lock(count->mutex_);
    const State was = waiter->state;
    waiter->state = State::cancelled;
    // A waiting ticket leaves the queue, and a granted but unclaimed one hands its room back. A
    // claimed one changes nothing here.
    if (was == State::waiting) {
      count->queue_.erase(waiter->place);
      // The head may have been the one that did not fit.
      count->serve_locked(ready);
    } else if (was == State::granted) {
      count->admitted_ -= std::min(waiter->room, count->admitted_);
      count->held_.fetch_sub(waiter->room);
      count->serve_locked(ready);
    }
  }
  notify(ready);
}

}  // namespace vl::http::detail
