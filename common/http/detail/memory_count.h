// The server's count of the bytes its connections and their requests hold,
// against the memory budget, with the one queue for the room answers hold in
// it. Every protocol session asks the queue before a request or message
// starts, so that room is granted in one place, in arrival order.
//
// It lives apart from the server's state, kept alive by shared_ptr, because
// what it counts can outlive the server: a request's body and its answer room
// stay counted (RequestHold) until its handler has answered or dropped its
// responder, whether or not the client, its connection or the server is still
// there.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vl::http::detail {

class MemoryCount : public std::enable_shared_from_this<MemoryCount> {
 public:
  struct Waiter;

  // A request's place in the queue. Dropping it, or cancel(), leaves the
  // queue; room granted but not yet claimed goes back.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<MemoryCount> count, std::shared_ptr<Waiter> waiter)
        : count_(std::move(count)), waiter_(std::move(waiter)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        cancel();
        count_ = std::move(other.count_);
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
    // MemoryCount::give); false while it is not granted.
    bool claim();
    void cancel();

   private:
    std::shared_ptr<MemoryCount> count_;
    std::shared_ptr<Waiter> waiter_;
  };

  explicit MemoryCount(std::size_t budget) : budget_(budget) {}
  MemoryCount(const MemoryCount&) = delete;
  MemoryCount& operator=(const MemoryCount&) = delete;

  std::size_t budget() const { return budget_; }
  // What is held now, and the most held at once.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // Bytes held beside the admitted room: a connection's own, a body, a small
  // answer's room. Lock-free; release() is the one way such bytes come back,
  // and it starts the queue's head when its room now fits.
  void add(std::size_t n) {
    if (n > 0) note_peak(held_.fetch_add(n) + n);
  }
  void release(std::size_t n);

  // Takes `room` of admitted room at once when nobody waits and it fits in
  // what the budget has left, or when no other answer holds admitted room,
  // so that one answer larger than the whole budget still goes out, alone.
  // False: the request must queue (wait()).
  bool try_take(std::size_t room);
  // Queues for `room` behind those waiting. `granted` runs once the room is
  // held for the ticket, on whichever thread freed it and with no lock held,
  // possibly after the ticket was dropped: it must reach its session only
  // through weak handles, and hand over to the session's own loop, which then
  // claims the ticket. The ticket may be granted before wait() returns
  // (`granted` then runs first).
  // Made by make_shared only.
  Ticket wait(std::size_t room, std::function<void()> granted);
  // Admitted room (try_take() or a claimed ticket) comes back: an answer
  // written or dropped, or made smaller than its room.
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
  void note_peak(std::size_t total);
  bool fits_locked(std::size_t room) const;
  void take_locked(std::size_t room);
  // Grants the waiters at the head that now fit; their callbacks go to `out`,
  // to be called once the lock is released.
  void serve_locked(Granted& out);
  // Takes the lock and serves the head.
  void serve();
  static void notify(Granted& granted);

  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  // Whether the queue holds anyone. A fall of held_ must not pass by a
  // waiter whose fit test read it just before: the waiter raises this
  // before its test, the one who lowers held_ reads it after, both
  // sequentially consistent, so at least one of them sees the other.
  std::atomic<bool> waiting_{false};
  mutable std::mutex mutex_;  // guards what follows
  std::size_t admitted_ = 0;  // room admitted answers hold
  std::list<std::shared_ptr<Waiter>> queue_;
};

// What one request or message holds in the server's count: the part of its
// body the connection had counted (bytes under the connection's publish
// floor never were) and its answer's room, small (beside the admitted room)
// or admitted. It gives all of it back once, when destroyed, wherever it is
// then: in the session, in the answer channel the handler holds, or in the
// answer on its way to the connection.
class RequestHold {
 public:
  RequestHold() = default;
  explicit RequestHold(std::shared_ptr<MemoryCount> count) : count_(std::move(count)) {}
  RequestHold(RequestHold&& other) noexcept
      : count_(std::move(other.count_)),
        body_(std::exchange(other.body_, 0)),
        room_(std::exchange(other.room_, 0)),
        admitted_(std::exchange(other.admitted_, false)) {}
  RequestHold& operator=(RequestHold&& other) noexcept {
    if (this != &other) {
      end();
      count_ = std::move(other.count_);
      body_ = std::exchange(other.body_, 0);
      room_ = std::exchange(other.room_, 0);
      admitted_ = std::exchange(other.admitted_, false);
    }
    return *this;
  }
  ~RequestHold() { end(); }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

  std::size_t body() const { return body_; }
  std::size_t room() const { return room_; }
  bool admitted() const { return admitted_; }

  // `bytes` already in the count become this request's body.
  void hold_body(std::size_t bytes) { body_ += bytes; }
  // The body is freed.
  void free_body() {
    if (count_) count_->release(body_);
    body_ = 0;
  }
  // Room already in the count (admitted: granted by the queue) becomes this
  // request's answer room.
  void hold_room(std::size_t bytes, bool admitted) {
    room_ = bytes;
    admitted_ = admitted;
  }
  // The answer's room becomes `to` (whatever the budget says: the answer
  // exists).
  void resize_room(std::size_t to) {
    const std::size_t from = room_;
    room_ = to;
    if (!count_ || from == to) return;
    if (admitted_) {
      if (to < from) {
        count_->give(from - to);
      } else {
        count_->grow(to - from);
      }
    } else if (to > from) {
      count_->add(to - from);
    } else {
      count_->release(from - to);
    }
  }
  void end() {
    free_body();
    resize_room(0);
    admitted_ = false;
  }

 private:
  std::shared_ptr<MemoryCount> count_;
  std::size_t body_ = 0;
  std::size_t room_ = 0;
  bool admitted_ = false;
};

}  // namespace vl::http::detail
