// The server-wide queue for the room answers hold in the memory budget. Every
// protocol session asks it before a request or message starts, so that room is
// granted in one place, in arrival order, and freed room reaches the waiter at
// the head at once instead of being looked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace vl::http::detail {

class AnswerAdmission {
 public:
  struct Waiter;

  // A request's place in the queue. Dropping it, or cancel(), leaves the
  // queue; room granted but not yet claimed goes back.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(AnswerAdmission* admission, std::shared_ptr<Waiter> waiter)
        : admission_(admission), waiter_(std::move(waiter)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        cancel();
        admission_ = other.admission_;
        waiter_ = std::move(other.waiter_);
      }
      return *this;
    }
    ~Ticket() { cancel(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Whether the ticket still waits or holds an unclaimed grant.
    bool pending() const { return waiter_ != nullptr; }
    // Takes the granted room as the caller's own (to give back through
    // AnswerAdmission::give); false while it is not granted.
    bool claim();
    void cancel();

   private:
    AnswerAdmission* admission_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
  };

  // `held_total`: the server's count of all it holds, of which the granted
  // room becomes part; `note_peak` hears each new total.
  AnswerAdmission(std::atomic<std::size_t>& held_total, std::size_t budget, std::function<void(std::size_t)> note_peak)
      : held_total_(held_total), budget_(budget), note_peak_(std::move(note_peak)) {}
  AnswerAdmission(const AnswerAdmission&) = delete;
  AnswerAdmission& operator=(const AnswerAdmission&) = delete;

  // Takes `room` at once when nobody waits and it fits in what the budget has
  // left, or when no other answer holds admitted room, so that one answer
  // larger than the whole budget still goes out, alone. False: the request
  // must queue (wait()).
  bool try_take(std::size_t room);
  // Queues for `room` behind those waiting. `granted` runs once the room is
  // held for the ticket, on whichever thread freed it and with no lock held,
  // possibly after the ticket was dropped: it must reach its session only
  // through weak handles, and hand over to the session's own loop, which then
  // claims the ticket. The ticket may be granted before wait() returns
  // (`granted` then runs first).
  Ticket wait(std::size_t room, std::function<void()> granted);
  // Room taken by try_take() or a claimed ticket comes back (an answer
  // written or dropped, or made smaller than its room); waiters that now fit
  // are granted.
  void give(std::size_t room);
  // An answer made larger than its room is counted at once: it exists.
  void grow(std::size_t more);

  // The room admitted answers hold now, and the requests queued.
  std::size_t admitted() const;
  std::size_t queued() const;
  // The room the first waiter asks for; 0 when none waits.
  std::size_t head_room() const;

 private:
  enum class State { waiting, granted, claimed, cancelled };

 public:
  struct Waiter {
    std::size_t room = 0;
    State state = State::waiting;
    std::function<void()> granted;
    std::list<std::shared_ptr<Waiter>>::iterator place;
  };

 private:
  using Granted = std::vector<std::function<void()>>;
  bool fits_locked(std::size_t room) const;
  void take_locked(std::size_t room);
  // Grants the waiters at the head that now fit; their callbacks go to `out`,
  // to be called once the lock is released.
  void serve_locked(Granted& out);
  static void notify(Granted& granted);

  std::atomic<std::size_t>& held_total_;
  const std::size_t budget_;
  std::function<void(std::size_t)> note_peak_;
  mutable std::mutex mutex_;  // guards what follows
  std::size_t admitted_ = 0;  // room admitted answers hold
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vl::http::detail
