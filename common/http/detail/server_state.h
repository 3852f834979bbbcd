// What the server's translation units share: the server-wide state, the
// per-connection record that lets stop() reach every socket, and the entry
// points of the protocol sessions. Only the server's own .cpp files include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/detail/memory_count.h"
#include "common/http/server.h"
#include "common/memory_release.h"

namespace vl::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Each connection lives on one event loop run by one thread: its I/O objects
// use the loop's own executor type, with no type erasure and no strand.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T = void>
using Task = asio::awaitable<T, Executor>;
inline constexpr asio::as_tuple_t<asio::use_awaitable_t<Executor>> use_task{};

inline constexpr std::string_view kLogTarget = "vl_http";

// Ends the connection both ways; errors are of no use once it is going.
inline void close_socket(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}
// Connections holding less than kAlwaysReadBytes read whatever the budget
// says, so that small calls are served, but only while the floors of all
// connections together hold less than a share of the budget (a quarter, at
// most this); past it they read as any other, within the budget. Without a
// bound, each of many connections would hold its floor's worth.
inline constexpr std::size_t kFloorSlack = 32 * 1024 * 1024;
// A connection's floor, as the floors' share counts it: what it may come to
// hold by reads let in below kAlwaysReadBytes, one read and its storage's
// growth included.
inline constexpr std::size_t kFloorBytes = 4 * kAlwaysReadBytes;
// How often a connection that the memory budget holds back from reading
// looks again.
inline constexpr std::chrono::milliseconds kRoomRecheck{50};
// An answer whose room is at most this never queues for it: it starts while
// its connection's such answers hold under kAlwaysReadBytes together, so that
// small calls are served while large answers wait.
inline constexpr std::size_t kSmallAnswerBytes = kAlwaysReadBytes;

// The room one request or message holds for its answer, as its connection
// counts it against Options::max_connection_bytes, from its start until the
// answer is written or dropped. Its part of the server's count is the
// request's RequestHold, which may leave with the handler and outlive the
// connection.
struct AnswerRoom {
  std::size_t bytes = 0;
  bool admitted = false;  // granted by the server's queue, else a small answer's
};

// A request's caller and what it holds in the server's count, made together:
// the answer channel carries the hold until the answer is delivered, and a
// request makes the one allocation for its caller that it always made.
struct CallerAndHold {
  Caller caller;
  RequestHold hold;
};
struct CallerHandles {
  std::shared_ptr<Caller> caller;
  std::shared_ptr<RequestHold> hold;  // moved out (not shared) when the answer is delivered
};
inline CallerHandles caller_holding(RequestHold hold) {
  auto both = std::make_shared<CallerAndHold>();
  both->hold = std::move(hold);
  return {std::shared_ptr<Caller>(both, &both->caller), std::shared_ptr<RequestHold>(both, &both->hold)};
}

// One event loop: an io_context run by a thread of its own. Answers given on
// other threads reach it through post(), which a handler may still call after
// the server is gone: the io_context is then destroyed and nothing is posted.
class Loop {
 public:
  Loop() : io_(std::make_unique<asio::io_context>(1)), executor_(io_->get_executor()), work_(executor_) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Valid only while the loop runs, which every session's own code may rely on.
  const Executor& executor() const { return executor_; }
  bool in_this_thread() const { return current_ == this; }
  // The io_context of the loop running on this thread, if any.
  static asio::io_context* current_context();

  // Runs `work` on the loop's thread; false (and `work` dropped) once the
  // server has torn the loop down.
  template <typename Work>
  bool post(Work&& work) {
    std::lock_guard lock(guard_);
    if (!io_) return false;
    asio::post(*io_, std::forward<Work>(work));
    return true;
  }
  // Calls `use` with the io_context unless the loop is torn down, holding it
  // up meanwhile: for making a socket on the loop from another thread.
  template <typename Use>
  bool with_context(Use&& use) {
    std::lock_guard lock(guard_);
    if (!io_) return false;
    use(*io_);
    return true;
  }

  void start();
  // Stops and joins the thread, then destroys the io_context and with it every
  // task still on it. Not on the loop's own thread.
  void tear_down();

  // vl::release_memory_after for the peaks of the holders ended on this loop
  // since its last trim, added up, and tried again a second later when it
  // came too soon after another trim: when many holders end at once, all but
  // the first would otherwise leave what they freed with the allocator. On
  // the loop's own thread.
  void release_memory_after(std::size_t peak);

 private:
  std::mutex guard_;  // the io_context's existence, against posts from other threads
  std::unique_ptr<asio::io_context> io_;
  Executor executor_;
  std::unique_ptr<Timer> trim_retry_;  // destroyed before io_
  bool trim_retry_armed_ = false;
  bool torn_down_ = false;                    // the thread has ended; set and read by tear_down()
  std::size_t trim_owed_ = 0;                 // the peaks of holders ended since the last trim, added up
  asio::executor_work_guard<Executor> work_;  // the loop runs until torn down
  std::thread thread_;
  static thread_local const Loop* current_;  // the loop this thread runs, if any
};

// Runs `work` on `loop` now when already there, else posted; dropped when the
// loop is gone.
template <typename Work>
void run_on(Loop& loop, Work&& work) {
  if (loop.in_this_thread()) {
    work();
  } else {
    loop.post(std::forward<Work>(work));
  }
}

// One accepted connection as stop() sees it. `close` belongs to whichever
// session owns the socket at the moment; it is set, called and cleared only on
// the connection's loop, so a session handing its socket to another needs no lock.
struct ConnectionSlot {
  explicit ConnectionSlot(std::shared_ptr<Loop> l) : loop(std::move(l)) {}
  std::shared_ptr<Loop> loop;
  std::function<void()> close;
  bool closed = false;
};

// Installs a session's closer for its lifetime. If stop() came first, the
// closer runs at once.
class CloserScope {
 public:
  CloserScope(ConnectionSlot& slot, std::function<void()> close) : slot_(slot) {
    slot_.close = std::move(close);
    if (slot_.closed) slot_.close();
  }
  ~CloserScope() { slot_.close = nullptr; }
  CloserScope(const CloserScope&) = delete;
  CloserScope& operator=(const CloserScope&) = delete;

 private:
  ConnectionSlot& slot_;
};

struct ServerState {
  ServerState(asio::io_context& io_context, Options opts);

  const Options options;
  // On the caller's io_context; accepted sockets go to the loops in turn.
  tcp::acceptor acceptor;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<Loop>> loops;
  std::size_t next_loop = 0;  // used by the listener only

  std::atomic<std::size_t> active{0};    // connections being served
  std::atomic<std::size_t> refusing{0};  // connections being told "over the limit"
  std::atomic<std::size_t> peak_connection_bytes{0};
  // What all connections and their requests hold, against
  // Options::memory_budget_bytes, with the queue for the room of answers
  // larger than kSmallAnswerBytes. Shared with every RequestHold, which may
  // outlive the server.
  const std::shared_ptr<MemoryCount> count = std::make_shared<MemoryCount>(options.memory_budget_bytes);
  // The one connection that reads on over the budget until its request or
  // message is whole (a ByteBudget's address; 0: none). Without it, held-back
  // connections holding the budget between them would wait on each other
  // until their deadlines; with it one always finishes and frees its part
  // once answered.
  std::atomic<std::uintptr_t> finisher{0};
  // The part of the count held by connections that wait for room and read
  // nothing meanwhile. When it is all of it, nothing frees room by itself.
  std::atomic<std::size_t> waiting_total{0};

  // The share of the budget the connections' floors may hold together.
  const std::size_t floor_share = std::min(options.memory_budget_bytes / 4, kFloorSlack);
  // What the connections hold of their floors (up to kFloorBytes each).
  std::atomic<std::size_t> floors{0};
  // Room reserved by reads under way that the floors' share or the budget
  // let in: what they bring is not counted until they end, and reads let in
  // side by side would each find the room that only one of them may take.
  mutable std::atomic<std::size_t> floor_reading{0};
  mutable std::atomic<std::size_t> reading{0};

  // How a read was let in, and where its room is reserved.
  enum class ReadRoom { none, floor, budget };
  // Whether a connection holding `held` (of the count) may read what can
  // make it hold `more`: one below kAlwaysReadBytes while the floors stay
  // within their share, so that small calls are served whatever the rest
  // hold; any (past the share too) while it would hold less than the room
  // the budget has left, so that the largest holders stop first as the room
  // shrinks. The reads under way count as done. `reserve`: the read is about
  // to be made, and `more` is reserved, to be given back (end_read) once its
  // bytes are counted.
  ReadRoom may_read(std::size_t held, std::size_t more, bool reserve) const {
    if (held < kAlwaysReadBytes && take_room(floor_reading, more, reserve, [&](std::size_t under_way) {
          return floors.load() + under_way + more <= floor_share;
        })) {
      return ReadRoom::floor;
    }
    const std::size_t budget = options.memory_budget_bytes;
    if (take_room(reading, more, reserve, [&](std::size_t under_way) {
          const std::size_t total = count->held() + under_way + more;
          return total <= budget && held + more <= budget - total;
        })) {
      return ReadRoom::budget;
    }
    return ReadRoom::none;
  }
  void end_read(ReadRoom room, std::size_t more) const {
    if (room == ReadRoom::floor) floor_reading.fetch_sub(more);
    if (room == ReadRoom::budget) reading.fetch_sub(more);
  }

 private:
  template <typename Fits>
  static bool take_room(std::atomic<std::size_t>& under_way, std::size_t more, bool reserve, const Fits& fits) {
    std::size_t seen = under_way.load();
    for (;;) {
      if (!fits(seen)) return false;
      if (!reserve || under_way.compare_exchange_weak(seen, seen + more)) return true;
    }
  }

 public:
  std::mutex mutex;  // guards what follows
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnectionSlot>> connections;

  // Registers a connection for stop(); the returned id releases it.
  std::uint64_t add(const std::shared_ptr<ConnectionSlot>& slot);
  void remove(std::uint64_t id);
  bool is_stopped();
};

// The bytes one connection holds, against Options::max_connection_bytes, and
// its share of the server's count: what it holds, and the room held for its
// answers from the start of each request until the answer is written. A
// request's body and answer room are counted in the server's count by its
// RequestHold once the request goes to its handler (lend()), so that they
// stay counted while the handler holds them, whatever becomes of the
// connection; the connection's own count keeps them until the answer comes
// back. Used on the connection's loop only.
class ByteBudget {
 public:
  explicit ByteBudget(ServerState& state)
      : state_(state), count_(*state.count), limit_(state.options.max_connection_bytes) {}
  // What it published goes back with it; what its requests hold goes back
  // with their holds.
  ~ByteBudget() {
    set_waiting(false);
    publish(0);
    finished();
  }
  // Held apart from what it counts, which a caller may read as its share.
  static constexpr std::size_t kPublishFloor = 4 * 1024;
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return real_ + small_ + admitted_; }
  // What it holds without the room held for answers.
  std::size_t real() const { return real_; }
  std::size_t peak() const { return peak_; }
  bool fits(std::size_t n) const { return n <= limit_ && held() <= limit_ - n; }
  // A hold on the server's count for one of its requests.
  RequestHold new_hold() const { return RequestHold(state_.count); }
  // Whether the server's memory budget lets this connection read what can
  // make it hold `more`: when it has room, or when it is (or now becomes) the
  // server's finisher. A new finisher is let in only while the total is
  // within one connection's budget over the server's: past that, the memory
  // is mostly held by requests being answered or waiting to start, which
  // free it by themselves, and finishers one after another would each add a
  // body to it. Reads let in side by side can take the total past that line
  // with bodies that are not whole, though; once every holder waits for
  // room, nothing would free any, so a finisher is let in then too.
  //
  // One that would stay under its publish floor always reads: it counts for
  // nothing, as its socket does not. `reserve`: the read is about to be
  // made, and its room is held (ServerState::reading) until the next call,
  // finished() or the end; a read that may wait long for a client's next
  // message, or one whose bytes a window bounds, reserves nothing.
  // `may_finish`: the read continues a request or message, so that this
  // connection may become the finisher; one that waits for a next message
  // must not hold that place meanwhile.
  bool may_read(std::size_t more, bool reserve = true, bool may_finish = true) {
    end_read();
    if (real_ + more < kPublishFloor) return true;
    if (const auto room = state_.may_read(real_, more, reserve); room != ServerState::ReadRoom::none) {
      if (reserve) {
        reserved_ = more;
        reserved_in_ = room;
      }
      return true;
    }
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    if (state_.finisher.load() == self) return true;
    if (!may_finish) return false;
    const Options& options = state_.options;
    const std::size_t total = count_.held();
    if (total >= options.memory_budget_bytes + options.max_connection_bytes && state_.waiting_total.load() < total) {
      return false;
    }
    std::uintptr_t none = 0;
    return state_.finisher.compare_exchange_strong(none, self);
  }
  // Whether a read that can make it hold `more` is let in now without
  // taking the finisher's place or reserving anything: for a read that may
  // bring body bytes along with what it is for (a request head, HTTP/2's
  // frames), which is made in smaller pieces, or not at all, when not.
  bool reads_freely(std::size_t more) const {
    return real_ + more < kPublishFloor || state_.may_read(real_, more, false) != ServerState::ReadRoom::none;
  }
  // Whether HTTP/2's socket may be read: its bodies are bounded by the window
  // it gives (may_read), but one below kAlwaysReadBytes is bounded by the
  // floor's bound too, and stops reading past it.
  bool socket_may_read(std::size_t more) const {
    if (real_ >= kAlwaysReadBytes || reads_freely(more)) return true;
    return state_.finisher.load() == reinterpret_cast<std::uintptr_t>(this);
  }
  // The most a connection that may not read otherwise reads at once while
  // it holds under its publish floor: enough for a small call, little
  // enough that what many such connections hold stays small.
  std::size_t small_piece() const { return real_ + kSmallPiece < kPublishFloor ? kSmallPiece : 0; }
  static constexpr std::size_t kSmallPiece = 2 * 1024;
  // Whether this connection waits for room to read, reading nothing until it
  // has some and holding no request that is being answered or waiting to
  // start.
  void set_waiting(bool waiting) {
    if (waiting == waiting_) return;
    waiting_ = waiting;
    if (waiting) {
      state_.waiting_total.fetch_add(published_);
    } else {
      state_.waiting_total.fetch_sub(published_);
    }
  }
  // A request or message it was reading is whole (or given up): it stops
  // being the finisher, if it was.
  void finished() {
    end_read();
    auto self = reinterpret_cast<std::uintptr_t>(this);
    state_.finisher.compare_exchange_strong(self, 0);
  }

  void take(std::size_t n) {
    real_ += n;
    grew();
  }
  void give(std::size_t n) {
    real_ -= std::min(n, real_);
    publish(own());
  }
  void set(std::size_t n) {
    if (n > real_) {
      take(n - real_);
    } else {
      give(real_ - n);
    }
  }

  // `bytes` of what it holds (a request's body, going to its handler) leave
  // its part of the server's count for `hold`'s: exactly what it had counted
  // for them, since what it holds under its publish floor never was. They
  // stay in its own count until returned().
  void lend(RequestHold& hold, std::size_t bytes) {
    lent_ += std::min(bytes, own());
    const std::size_t shown = shown_of(own());
    if (shown >= published_) return;
    const std::size_t moved = published_ - shown;
    if (waiting_) state_.waiting_total.fetch_sub(moved);
    set_published(shown);
    hold.hold_body(moved);
  }
  // Lent bytes come back freed: the handler has answered or dropped them.
  // Their part of the server's count is their hold's to give back.
  void returned(std::size_t bytes) {
    bytes = std::min(bytes, lent_);
    lent_ -= bytes;
    real_ -= std::min(bytes, real_);
    publish(own());
  }

  enum class Start {
    started,  // `room` and `hold` hold the answer's room now
    queue,    // ask the server's admission queue (queue_answer)
    later,    // a small answer: wait until one of this connection's small answers ends
  };
  // Starts an answer whose room is `bytes`. One of at most kSmallAnswerBytes
  // starts at once while this connection's small answers hold less than
  // kAlwaysReadBytes together, whatever its larger ones hold; a larger one
  // when the server's admission has room for it at once. Either way the room
  // counts in the server's count, held by `hold`.
  Start start_answer(AnswerRoom& room, RequestHold& hold, std::size_t bytes) {
    if (bytes <= kSmallAnswerBytes) {
      if (small_ >= kAlwaysReadBytes) return Start::later;
      small_ += bytes;
      room = AnswerRoom{bytes, false};
      hold.hold_room(0, false);
      hold.resize_room(bytes);
    } else {
      if (!count_.try_take(bytes)) return Start::queue;
      room = AnswerRoom{bytes, true};
      hold.hold_room(bytes, true);
      admitted_ += bytes;
    }
    grew();
    return Start::started;
  }
  // Queues for `bytes` of room; see MemoryCount::wait. Once the ticket is
  // claimed, claimed() makes the room this connection's.
  MemoryCount::Ticket queue_answer(std::size_t bytes, std::function<void()> granted) {
    return count_.wait(bytes, std::move(granted));
  }
  void claimed(AnswerRoom& room, RequestHold& hold, std::size_t bytes) {
    room = AnswerRoom{bytes, true};
    hold.hold_room(bytes, true);
    admitted_ += bytes;
    grew();
  }
  // An answer's room becomes its real size (whatever the budget says: the
  // answer exists), then nothing once written or dropped. `hold`: where its
  // part of the server's count is, unless it has left with the handler.
  void resize_answer(AnswerRoom& room, RequestHold* hold, std::size_t to) {
    const std::size_t from = room.bytes;
    if (room.admitted) {
      admitted_ = admitted_ - std::min(from, admitted_) + to;
    } else {
      small_ = small_ - std::min(from, small_) + to;
    }
    room.bytes = to;
    if (hold) hold->resize_room(to);
    if (to > from) grew();
  }
  void end_answer(AnswerRoom& room, RequestHold* hold) {
    resize_answer(room, hold, 0);
    room.admitted = false;
  }
  // Whether a small answer that must wait (Start::later) may now start.
  bool small_room() const { return small_ < kAlwaysReadBytes; }

 private:
  // Small holdings stay out of the shared count (kPublishFloor): every
  // connection has some, and they would make each request touch a counter
  // all loops share.
  static std::size_t shown_of(std::size_t own) { return own < kPublishFloor ? 0 : own; }

  // The read let in last is counted by now.
  void end_read() {
    if (reserved_ > 0) state_.end_read(reserved_in_, std::exchange(reserved_, 0));
  }

  // What it holds itself, of which its part of the server's count is made.
  std::size_t own() const { return real_ - std::min(lent_, real_); }

  void grew() {
    publish(own());
    if (held() <= peak_) return;
    peak_ = held();
    std::size_t seen = state_.peak_connection_bytes.load();
    while (seen < peak_ && !state_.peak_connection_bytes.compare_exchange_weak(seen, peak_)) {
    }
  }

  // published_ becomes `shown`, and its floor's part in the floors' share
  // with it.
  void set_published(std::size_t shown) {
    const std::size_t floor_was = std::min(published_, kFloorBytes);
    const std::size_t floor_now = std::min(shown, kFloorBytes);
    if (floor_now > floor_was) state_.floors.fetch_add(floor_now - floor_was);
    if (floor_now < floor_was) state_.floors.fetch_sub(floor_was - floor_now);
    published_ = shown;
  }

  void publish(std::size_t own) {
    const std::size_t shown = shown_of(own);
    if (shown == published_) return;
    if (shown > published_) {
      const std::size_t more = shown - published_;
      if (waiting_) state_.waiting_total.fetch_add(more);
      count_.add(more);
    } else {
      const std::size_t less = published_ - shown;
      if (waiting_) state_.waiting_total.fetch_sub(less);
      count_.release(less);
    }
    set_published(shown);
  }

  ServerState& state_;
  MemoryCount& count_;
  std::size_t limit_;
  std::size_t real_ = 0;
  // Of real_, what its requests' holds count in the server's count.
  std::size_t lent_ = 0;
  // The room held for its answers: small ones', and the rest, granted by
  // the server's admission.
  std::size_t small_ = 0;
  std::size_t admitted_ = 0;
  std::size_t published_ = 0;  // its part of the server's count, for own()
  bool waiting_ = false;       // whether published_ is part of waiting_total
  std::size_t reserved_ = 0;   // reserved for its read under way, in
  ServerState::ReadRoom reserved_in_ = ServerState::ReadRoom::none;
  std::size_t peak_ = 0;
};

// A deadline for a session's waits on the client. When it passes, `on_expire`
// runs on the connection's loop (it cancels or closes the socket) and expired() turns
// true, so the session can tell a timeout from other failures.
//
// Arming and disarming only note the time: the timer underneath is moved only
// when a deadline comes sooner than it, and otherwise, when it rings early,
// waits on to the time noted. A session arms several deadlines per request,
// and moving a timer each time costs system calls and a handler run.
class Deadline {
 public:
  Deadline(const Executor& executor, std::function<void()> on_expire)
      : state_(std::make_shared<State>(executor, std::move(on_expire))) {}
  ~Deadline() {
    state_->on_expire = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration after) { arm_at(std::chrono::steady_clock::now() + after); }
  void arm_at(std::chrono::steady_clock::time_point at) {
    State& s = *state_;
    s.expired = false;
    s.deadline = at;
    if (!s.waiting || s.timer.expiry() > at) wait(state_, at);
  }
  void disarm() { state_->deadline = Clock::time_point::max(); }
  bool expired() const { return state_->expired; }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    State(const Executor& executor, std::function<void()> f) : timer(executor), on_expire(std::move(f)) {}
    Timer timer;
    std::function<void()> on_expire;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state, Clock::time_point at) {
    State& s = *state;
    const std::uint64_t generation = ++s.generation;
    s.waiting = true;
    s.timer.expires_at(at);
    s.timer.async_wait([weak = std::weak_ptr<State>(state), generation](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (!s || s->generation != generation) return;  // gone, or a newer wait took over
      s->waiting = false;
      if (ec || s->deadline == Clock::time_point::max()) return;
      if (s->deadline > Clock::now()) {
        wait(s, s->deadline);  // moved later meanwhile
        return;
      }
      s->expired = true;
      s->deadline = Clock::time_point::max();
      if (s->on_expire) s->on_expire();
    });
  }

  std::shared_ptr<State> state_;
};

// The extra headers the options ask for, added where the answer lacks them.
void add_extra_headers(const Options& options, Response& response);
// The answer to a body over its limit.
Response body_too_large(const Options& options, const Request& head);
// The answer to a request that found no room for its answer in time
// (Options::on_busy), with Retry-After.
Response busy_answer(const Options& options, const Request& request);
// Whether a header may be written: a token name, and no line breaks or NUL in
// the value (an answer header built from client input must not split the answer).
bool is_writable_header(const Header& header);
// Headers the server writes itself or that describe one connection only; they
// are dropped from handler answers.
bool is_connection_header(std::string_view name);
// Writes the failure of a request or head handler to standard error and gives
// the answer the options choose for it.
Response handler_failed(const Options& options, std::string_view what);
// Runs the request handler; a throwing handler gets handler_failed().
// `own`: the request's own handler from its head decision, if it has one.
void dispatch_request(const Options& options, Request request, Responder respond, const RequestHandler& own = {});
// Asks Options::on_head_async; `decided` runs on `loop` with the decision.
void decide_head(const Options& options, const std::shared_ptr<Loop>& loop, const Request& head,
                 std::function<void(HeadDecision)> decided);

// The sessions. Each owns the socket from then on and returns when the
// connection is done; `initial` holds bytes already read from it.
// `head_deadline`: when the first request head must be complete.
Task<> serve_http1(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                   std::string initial, std::chrono::steady_clock::time_point head_deadline);
Task<> serve_http2(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                   std::string initial);
// Writes the over-the-limit answer and closes.
Task<> refuse_connection(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket);

}  // namespace vl::http::detail
