/*
 * Keeps the admission queue under one mutex. try_take admits at once only while nobody queues, and
 * wait enqueues a Waiter that may be granted right away. give, claim and cancel move waiters
 * through waiting, granted, claimed and cancelled. Every grant goes through serve_locked, which
 * admits strictly from the head and collects callbacks that notify runs after the lock. admitted_
 * counts this queue's answers, and held_total_ is the shared server-wide count it also adjusts.
 */
#include "common/http/detail/answer_admission.h"

namespace vl::http::detail {

bool AnswerAdmission::fits_locked(std::size_t room) const {
  if (admitted_ == 0) return true;
  const std::size_t total = held_total_.load();
  // The subtraction is reached only when total is within the budget, so it cannot wrap; other
  // holders in held_total_ can push total past the budget.
  return total <= budget_ && room <= budget_ - total;
}

void AnswerAdmission::take_locked(std::size_t room) {
  admitted_ += room;
  const std::size_t total = held_total_.fetch_add(room) + room;
  if (note_peak_) note_peak_(total);
}

void AnswerAdmission::serve_locked(Granted& out) {
  // Stops at the first head that does not fit, even when a smaller waiter behind it would, which
  // keeps arrival order.
  while (!queue_.empty() && fits_locked(queue_.front()->room)) {
    Waiter& head = *queue_.front();
    take_locked(head.room);
    head.state = State::granted;
    out.push_back(std::move(head.granted));
    queue_.pop_front();
  }
}

void AnswerAdmission::notify(Granted& granted) {
  for (const std::function<void()>& tell : granted) {
    if (tell) tell();
  }
}

bool AnswerAdmission::try_take(std::size_t room) {
  const std::lock_guard lock(mutex_);
  if (!queue_.empty() || !fits_locked(room)) return false;
  take_locked(room);
  return true;
}

AnswerAdmission::Ticket AnswerAdmission::wait(std::size_t room, std::function<void()> granted) {
  auto waiter = std::make_shared<Waiter>();
  waiter->room = room;
  waiter->granted = std::move(granted);
  Granted ready;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(waiter);
    waiter->place = std::prev(queue_.end());
    // Room may have come free since the caller's try_take().
    serve_locked(ready);
  }
  notify(ready);
  return Ticket(this, std::move(waiter));
}

void AnswerAdmission::give(std::size_t room) {
  if (room == 0) return;
  Granted ready;
  {
    const std::lock_guard lock(mutex_);
    // Clamped so admitted_ never goes below zero, while held_total_ still drops by the full
    // amount.
    admitted_ -= std::min(room, admitted_);
    held_total_.fetch_sub(room);
    serve_locked(ready);
  }
  notify(ready);
}

void AnswerAdmission::grow(std::size_t more) {
  if (more == 0) return;
  const std::lock_guard lock(mutex_);
  take_locked(more);
}

std::size_t AnswerAdmission::admitted() const {
  const std::lock_guard lock(mutex_);
  return admitted_;
}

std::size_t AnswerAdmission::queued() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t AnswerAdmission::head_room() const {
  const std::lock_guard lock(mutex_);
  return queue_.empty() ? 0 : queue_.front()->room;
}

bool AnswerAdmission::Ticket::claim() {
  if (!waiter_) return false;
  {
    const std::lock_guard lock(admission_->mutex_);
    // A ticket that is still waiting or was cancelled stays unclaimed; once claimed, its room is
    // the caller's to give back.
    if (waiter_->state != State::granted) return false;
    waiter_->state = State::claimed;
  }
  waiter_.reset();
  return true;
}

void AnswerAdmission::Ticket::cancel() {
  if (!waiter_) return;
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  Granted ready;
  {
    const std::lock_guard lock(admission_->mutex_);
    const State was = waiter->state;
    waiter->state = State::cancelled;
    // A claimed ticket's room belongs to its holder and is left alone; only the waiting and
    // granted states touch the queue or the counts.
    if (was == State::waiting) {
      admission_->queue_.erase(waiter->place);
      // The head may have been the one that did not fit.
      admission_->serve_locked(ready);
    } else if (was == State::granted) {
      admission_->admitted_ -= std::min(waiter->room, admission_->admitted_);
      admission_->held_total_.fetch_sub(waiter->room);
      admission_->serve_locked(ready);
    }
  }
  notify(ready);
}

}  // namespace vl::http::detail
