// HTTP/2 over cleartext, for clients that open with the preface. libnghttp2
// does the framing, flow control and header compression; this file moves bytes
// between it and the socket and turns streams into requests and answers.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/http/detail/body_pace.h"
#include "common/http/detail/body_storage.h"
#include "common/http/detail/server_state.h"
#include "common/log.h"
#include "common/spawn.h"

namespace vl::http::detail {
namespace {

// Bytes gathered from the library before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Body bytes still accepted, and dropped, after an early answer.
constexpr std::size_t kDiscardBytes = 64 * 1024 * 1024;
// What a client may send on a stream before it is given window: the
// protocol's initial window, which this server keeps.
constexpr std::size_t kStreamWindow = 65535;

using Clock = std::chrono::steady_clock;

struct Stream {
  std::int32_t id = 0;
  Request request;
  bool complete = false;       // whole: ended (END_STREAM), or handed on without the rest of its body
  std::size_t budgeted = 0;    // this stream's bytes in the connection's budget
  std::size_t unconsumed = 0;  // body bytes whose window is not given back yet
  std::optional<std::string> authority;
  std::size_t header_bytes = 0;
  bool headers_too_big = false;
  std::size_t body_limit = 0;
  std::size_t body_ceiling = 0;  // the most its body can reach: Content-Length, else body_limit
  std::size_t body_held = 0;     // the body's storage, as budgeted
  BodyPace pace;
  bool dispatched = false;     // the request handler has it
  bool answered = false;       // an answer has been submitted
  bool discarding = false;     // the body is no longer wanted
  bool request_ended = false;  // the client's END_STREAM has arrived
  // An answer held back until a body that is being dropped has ended: some
  // clients stop sending, and never read the answer, when it ends the stream
  // while they are still uploading. It holds its own size meanwhile, in
  // `room` or, when it has none, in `held_bytes` of the budget.
  std::optional<Response> held;
  std::size_t held_bytes = 0;
  bool expects_continue = false;
  std::size_t discarded = 0;
  bool reset = false;
  bool head_only = false;
  std::shared_ptr<Caller> caller;           // set once dispatched
  bool deciding = false;                    // Options::on_head_async has not decided yet
  RequestHandler own_handler;               // from the head decision
  std::optional<std::size_t> answer_bound;  // from the head decision
  AnswerRoom room;                          // held for its answer, from dispatch until written
  // Its part of the server's count: with the handler from dispatch until the
  // answer comes back (`away`), then here until the answer is written.
  RequestHold hold;
  bool away = false;
  // Waiting for its answer's room: `want` of it, since `ended_at`, in the
  // connection's queue and, when it is the connection's first large one, in
  // the server's too (`ticket`).
  bool queued = false;
  std::size_t want = 0;
  Clock::time_point ended_at{};
  MemoryCount::Ticket ticket;
  std::string out;  // the answer's body
  std::size_t out_sent = 0;
};

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options),
        socket_(std::move(socket)),
        budget_(*state_),
        idle_(slot_->loop->executor(), [this] { on_idle(); }),
        body_(slot_->loop->executor(), [this] { on_body_timeout(); }),
        room_recheck_(slot_->loop->executor(), [this] { budget_freed(); }),
        admission_(slot_->loop->executor(), [this] { on_admission_timeout(); }),
        answer_stall_(slot_->loop->executor(), [this] { close_now(); }),
        socket_write_(slot_->loop->executor(), [this] { close_now(); }),
        wake_writer_(slot_->loop->executor()),
        writer_done_(slot_->loop->executor()) {
    wake_writer_.expires_at(Timer::time_point::max());
    writer_done_.expires_at(Timer::time_point::max());
  }

  ~Http2Session() {
    // The library closes no streams of its own when deleted.
    for (const auto& [id, stream] : streams_) {
      if (stream->caller && !stream->answered) stream->caller->mark_gone();
    }
    if (session_) nghttp2_session_del(session_);
    streams_.clear();  // freed before the trim, not after
    slot_->loop->release_memory_after(budget_.peak());
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  Task<> run(std::string initial) {
    CloserScope closer(*slot_, [this] { close_now(); });
    if (!start_session()) co_return;
    vl::spawn(slot_->loop->executor(), write_loop(shared_from_this()), vl::TaskKind::connection, "HTTP/2 writer");
    review_deadlines();
    co_await read_loop(std::move(initial));
    reading_done_ = true;
    wake_writer_.cancel();
    while (!writer_finished_) co_await writer_done_.async_wait(use_task);
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Window is given back as the connection's budget allows, not as soon as
    // bytes arrive: a client cannot push more than the budget holds.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX))},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  Task<> read_loop(std::string initial) {
    if (!receive(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) co_return;
    // What was taken from it is copied; this frame lives as long as the connection.
    std::string().swap(initial);
    std::uint8_t buf[16 * 1024];
    for (;;) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      // Past the floor's bound a connection that holds next to nothing
      // still reads in small pieces, so that a small call goes through.
      std::size_t piece = sizeof buf;
      if (!budget_.socket_may_read(piece)) {
        if (budget_.small_piece() == 0) co_await wait_to_read(piece);
        if (!budget_.socket_may_read(piece)) piece = std::max<std::size_t>(budget_.small_piece(), 1);
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf, piece), use_task);
      if (ec) {
        closed_by_peer_ = true;
        co_return;
      }
      if (!receive(buf, n)) co_return;
    }
  }

  // Past the floor's bound the socket is not read, which holds back what the
  // client sends and its resets alike: as with window held back, the pace
  // and the pause limit stop, and the request's own deadline runs on.
  Task<> wait_to_read(std::size_t more) {
    socket_held_ = true;
    review_deadlines();
    Timer recheck(slot_->loop->executor());
    while (!budget_.socket_may_read(more) && budget_.small_piece() == 0 && !slot_->closed && !draining_ &&
           socket_.is_open()) {
      recheck.expires_after(kRoomRecheck);
      co_await recheck.async_wait(use_task);
    }
    socket_held_ = false;
    review_deadlines();
  }

  // Feeds bytes to the library; false on a protocol error, after which only
  // what the library has queued (its GOAWAY) is still sent.
  bool receive(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    wake_writer_.cancel();
    if (rv < 0) {
      log::debug(kLogTarget, "HTTP/2 protocol error", {log::text("error", nghttp2_strerror(static_cast<int>(rv)))});
      return false;
    }
    after_library_call();
    return true;
  }

  // Streams the library closed during a call may have freed budget.
  void after_library_call() {
    reset_answered();
    if (std::exchange(freed_, false)) {
      budget_freed();
    } else {
      review_deadlines();
    }
  }

  // --- Budget and flow control ---

  void hold(Stream& s, std::size_t n) {
    s.budgeted += n;
    budget_.take(n);
  }
  void unhold(Stream& s, std::size_t n) {
    n = std::min(n, s.budgeted);
    s.budgeted -= n;
    budget_.give(n);
  }

  // Gives the client window for body bytes already taken, oldest stream first,
  // as far as the budget holds what the client may then send. Room for the
  // oldest unfinished body to reach its limit is kept free from the others,
  // so that the budget cannot fill up with bodies none of which can finish.
  // The server's memory budget may hold all window back; it is looked at
  // again shortly, since the room it waits for is freed on other loops.
  void grant_window() {
    std::size_t keep_free = 0;
    bool held_back = false;
    for (auto& [id, stream] : streams_) {
      Stream& s = *stream;
      if (s.deciding) continue;
      if (s.unconsumed == 0) {
        if (!s.complete && !s.discarding && keep_free == 0 && !s.dispatched) {
          keep_free = s.body_ceiling - std::min(s.body_ceiling, s.body_held);
        }
        continue;
      }
      // What the window given lets arrive, and the storage that may take.
      const std::size_t growth =
          storage_after(s.request.body, kStreamWindow, s.body_ceiling) - s.request.body.capacity();
      const std::size_t need = s.unconsumed + kStreamWindow + growth + keep_free;
      if (!budget_.fits(need)) continue;
      if (!budget_.may_read(kStreamWindow + growth, /*reserve=*/false)) {
        held_back = true;
        continue;
      }
      nghttp2_session_consume(session_, s.id, s.unconsumed);
      s.unconsumed = 0;
      if (!s.complete && !s.discarding && keep_free == 0) {
        keep_free = s.body_ceiling - std::min(s.body_ceiling, s.body_held);
      }
    }
    // Requests being answered free room by themselves.
    budget_.set_waiting(held_back && std::none_of(streams_.begin(), streams_.end(),
                                                  [](const auto& s) { return s.second->dispatched; }));
    if (held_back) {
      room_recheck_.arm(kRoomRecheck);
    } else if (std::none_of(streams_.begin(), streams_.end(), [](const auto& s) { return !s.second->complete; })) {
      budget_.finished();
    }
    wake_writer_.cancel();
  }

  // Budget came free: window and waiting requests may go on.
  void budget_freed() {
    admit_waiting();
    grant_window();
    review_deadlines();
  }

  // --- Answer room ---

  // Starts the waiting requests whose answers now have room. A small answer
  // never waits behind large ones. Large ones start in arrival order, and only
  // the first of them waits in the server's queue: one connection's streams
  // queue there one at a time, as other connections' requests do, so that a
  // connection cannot take many turns ahead of them.
  // A handler that answers at once comes back here: the queue is looked at
  // afresh after each start.
  void admit_waiting() {
    for (bool more = true; more;) {
      more = false;
      bool large_waits = false;
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        Stream* s = find(*it);
        const bool large = s && s->want > kSmallAnswerBytes;
        if (s && ((large && large_waits) || !start(*s))) {
          large_waits = large_waits || large;
          continue;
        }
        waiting_.erase(it);
        if (s) {
          s->queued = false;
          dispatch(*s);
        }
        more = true;
        break;
      }
    }
    auto first = Clock::time_point::max();
    for (const std::int32_t id : waiting_) {
      if (const Stream* s = find(id)) first = std::min(first, s->ended_at);
    }
    if (first == Clock::time_point::max()) {
      admission_.disarm();
    } else {
      admission_.arm_at(first + options_.timeouts.admission);
    }
  }

  // Holds the room for `s`'s answer, now or once the server's queue grants
  // it; false while it waits.
  bool start(Stream& s) {
    if (s.ticket.pending()) {
      if (!s.ticket.claim()) return false;
      budget_.claimed(s.room, s.hold, s.want);
      return true;
    }
    // Room for one more large answer in the connection's budget, or nothing
    // being answered or waiting to go out, so that a connection always moves
    // on. Small answers have their own bound, whatever the large ones hold.
    const bool large = s.want > kSmallAnswerBytes;
    if (large && !budget_.fits(s.want) && (in_flight_ > 0 || out_pending_ > 0)) return false;
    switch (budget_.start_answer(s.room, s.hold, s.want)) {
      case ByteBudget::Start::started: return true;
      case ByteBudget::Start::later: return false;
      case ByteBudget::Start::queue: break;
    }
    // The grant comes on whichever thread freed the room, possibly after the
    // stream or the whole session is gone.
    s.ticket = budget_.queue_answer(s.want, [weak = weak_from_this(), loop = slot_->loop] {
      loop->post([weak] {
        auto self = weak.lock();
        if (self && self->session_) self->budget_freed();
      });
    });
    if (!s.ticket.claim()) return false;
    budget_.claimed(s.room, s.hold, s.want);
    return true;
  }

  // `s` no longer waits for room: answered otherwise. Its place in the
  // server's queue goes to the connection's next large request.
  void leave_queue(Stream& s) {
    if (!s.queued) return;
    s.queued = false;
    s.ticket.cancel();
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), s.id), waiting_.end());
    freed_ = true;
  }

  // Requests that found no room within the admission time-out are answered
  // as busy; the connection goes on.
  void on_admission_timeout() {
    const auto late = Clock::now() - options_.timeouts.admission;
    std::vector<std::int32_t> due;
    for (const std::int32_t id : waiting_) {
      if (const Stream* s = find(id); s && s->ended_at <= late) due.push_back(id);
    }
    for (const std::int32_t id : due) {
      if (Stream* s = find(id); s && s->queued) submit(*s, busy_answer(options_, s->request));
    }
    wake_writer_.cancel();
    budget_freed();
  }

  std::size_t answer_room(const Stream& s) const {
    if (s.answer_bound) return *s.answer_bound;
    if (options_.answer_bytes) return options_.answer_bytes(s.request);
    return options_.answer_reserve_bytes;
  }

  // --- Deadlines ---

  void review_deadlines() {
    if (draining_) return;
    const bool idle = streams_.empty() && in_flight_ == 0;
    if (idle != idle_armed_) {
      idle_armed_ = idle;
      if (idle) {
        idle_.arm(options_.timeouts.idle);
      } else {
        idle_.disarm();
      }
    }
    // A request whose client still owes bytes is waited for only so long,
    // whatever became of it (answered, handed on without its body, its
    // answer held). One with window to send them is waited for and paced;
    // one held back by the budget is the server's doing, and only the
    // request's own deadline runs on.
    const auto now = Clock::now();
    bool owed = false;
    auto due = Clock::time_point::max();
    for (const auto& [id, stream] : streams_) {
      Stream& s = *stream;
      if (s.request_ended || s.reset) continue;
      if (s.unconsumed == 0 && !socket_held_) {
        owed = true;
        s.pace.resume(now);
      } else {
        s.pace.pause(now);
      }
      due = std::min(due, s.pace.deadline());
    }
    if (!owed) {
      body_armed_ = false;
    } else {
      if (progress_ || !body_armed_) pause_due_ = now + options_.timeouts.body;
      body_armed_ = true;
      due = std::min(due, pause_due_);
    }
    if (due == Clock::time_point::max()) {
      body_.disarm();
    } else {
      body_.arm_at(due);
    }
    progress_ = false;
  }

  void on_idle() {
    // GOAWAY, then the writer flushes it and the connection ends.
    draining_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer_.cancel();
  }

  void on_body_timeout() {
    for (auto& [id, stream] : streams_) {
      if (stream->request_ended || stream->reset) continue;
      // The rest of the body is no longer waited for, so an answer goes out now.
      stream->request_ended = true;
      if (!stream->answered) {
        // A handler still at work on it would answer too late.
        if (stream->caller) stream->caller->mark_gone();
        answer_early(*stream, make_response(408, "text/plain; charset=utf-8", "Request timeout"));
      } else if (stream->held) {
        submit(*stream, take_held(*stream));
      }
    }
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_writer_.cancel();
  }

  // Answers waiting for the client's window: each must move within the write
  // timeout, or the connection ends.
  void answer_progress() {
    if (out_pending_ == 0) {
      answer_stall_.disarm();
    } else {
      answer_stall_.arm(options_.timeouts.write);
    }
  }

  static Task<> write_loop(std::shared_ptr<Http2Session> self) {
    co_await self->write_all();
    self->close_now();
    self->writer_finished_ = true;
    self->writer_done_.cancel();
  }

  Task<> write_all() {
    std::string batch;
    for (;;) {
      batch.clear();
      while (batch.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      after_library_call();
      if (!batch.empty()) {
        if (closed_by_peer_) co_return;
        socket_write_.arm(options_.timeouts.write);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), use_task);
        socket_write_.disarm();
        if (ec) co_return;
        continue;
      }
      if (reading_done_ || draining_) co_return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      co_await wake_writer_.async_wait(use_task);
    }
  }

  void close_now() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_writer_.cancel();
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The head is complete: answer early, or set the body limit.
  void on_head_complete(Stream& s) {
    if (s.authority && !s.request.header("host")) s.request.headers.push_back({"host", *s.authority});
    s.head_only = s.request.method == "HEAD";
    s.expects_continue = s.request.header("expect") != nullptr;
    if (s.headers_too_big) {
      answer_early(s, make_response(431, "text/plain; charset=utf-8", "Request header fields too large"));
      return;
    }
    s.pace.head_done(Clock::now());
    s.body_limit = options_.max_body_bytes;
    if (options_.on_head_async) {
      // Until the decision, the body gets no window back: the client can send
      // no more of it than the stream's first window, which bounds what is
      // stored meanwhile.
      s.deciding = true;
      s.body_ceiling = s.body_limit;
      decide_head(options_, slot_->loop, s.request, [weak = weak_from_this(), id = s.id](HeadDecision decision) {
        auto self = weak.lock();
        if (!self || !self->session_) return;
        if (Stream* stream = self->find(id); stream && stream->deciding) self->decided(*stream, std::move(decision));
        self->wake_writer_.cancel();
      });
      return;
    }
    if (options_.on_head) {
      HeadDecision decision;
      try {
        decision = options_.on_head(s.request);
      } catch (const std::exception& e) {
        decision.answer = handler_failed(options_, e.what());
      }
      if (!take_decision(s, std::move(decision))) return;
    }
    const std::optional<std::uint64_t> length = declared_length(s);
    if (length && *length > s.body_limit) {
      over_limit(s);
      return;
    }
    s.body_ceiling = length ? static_cast<std::size_t>(*length) : s.body_limit;
  }

  void drop_body(Stream& s) {
    unhold(s, std::exchange(s.body_held, 0));
    std::string().swap(s.request.body);
  }

  // Answers early, or takes the decision's limit and handler; false when it
  // answered.
  bool take_decision(Stream& s, HeadDecision decision) {
    if (decision.answer) {
      answer_early(s, std::move(*decision.answer));
      return false;
    }
    if (decision.max_body_bytes) s.body_limit = *decision.max_body_bytes;
    s.own_handler = std::move(decision.on_request);
    s.answer_bound = decision.answer_bytes;
    return true;
  }

  void decided(Stream& s, HeadDecision decision) {
    s.deciding = false;
    if (!take_decision(s, std::move(decision))) return;
    const std::optional<std::uint64_t> length = declared_length(s);
    if ((length && *length > s.body_limit) || s.request.body.size() > s.body_limit) {
      if (s.unconsumed > 0) nghttp2_session_consume(session_, s.id, std::exchange(s.unconsumed, 0));
      over_limit(s);
      return;
    }
    s.body_ceiling = length ? static_cast<std::size_t>(*length) : s.body_limit;
    if (s.complete) on_request_complete(s);
    grant_window();
  }

  // The Content-Length the client gave, when it gave one that parses.
  static std::optional<std::uint64_t> declared_length(const Stream& s) {
    const std::string* length = s.request.header("content-length");
    if (!length) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return value;
  }

  void answer_early(Stream& s, Response answer) {
    s.discarding = true;
    drop_body(s);
    if (s.unconsumed > 0) nghttp2_session_consume(session_, s.id, std::exchange(s.unconsumed, 0));
    submit(s, std::move(answer));
  }

  // The body outgrew its limit: answer 413, or hand the request on without
  // its body at once, the rest of the body being dropped as it comes.
  void over_limit(Stream& s) {
    if (!options_.deliver_over_limit) {
      answer_early(s, body_too_large(options_, s.request));
      return;
    }
    s.discarding = true;
    drop_body(s);
    if (s.unconsumed > 0) nghttp2_session_consume(session_, s.id, std::exchange(s.unconsumed, 0));
    s.request.body_over_limit = true;
    on_request_complete(s);
  }

  void on_body(Stream& s, const std::uint8_t* data, std::size_t size) {
    progress_ = true;
    s.pace.received(size);
    if (s.discarding) {
      nghttp2_session_consume(session_, s.id, size);
      // Clients are let finish a body that was answered early (some treat a
      // reset after the answer as a failure), but not without end.
      s.discarded += size;
      if (s.discarded > kDiscardBytes && !s.reset) {
        s.reset = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      }
      return;
    }
    // Undecided, the limit is not known yet; the window bounds the body.
    if (!s.deciding && s.request.body.size() + size > s.body_limit) {
      nghttp2_session_consume(session_, s.id, size);
      over_limit(s);
      return;
    }
    append_body(s.request.body, {reinterpret_cast<const char*>(data), size}, s.body_ceiling);
    if (s.request.body.capacity() > s.body_held) {
      hold(s, s.request.body.capacity() - s.body_held);
      s.body_held = s.request.body.capacity();
    }
    s.unconsumed += size;
    grant_window();
  }

  void on_request_complete(Stream& s) {
    s.complete = true;
    progress_ = true;
    if (s.ended_at == Clock::time_point{}) s.ended_at = Clock::now();
    if (s.answered || s.dispatched || s.deciding) return;
    // Each request in the handler holds room for its answer: without that, a
    // client that reads nothing could have every stream's answer queued.
    s.want = answer_room(s);
    s.dispatched = true;  // queued; not to be queued twice
    s.queued = true;
    waiting_.push_back(s.id);
    admit_waiting();
  }

  // Once its answer's room is held.
  void dispatch(Stream& s) {
    s.dispatched = true;
    // The body goes to the handler and is held until the answer comes, with
    // the room for the answer: in the server's count by the stream's hold,
    // which goes with the handler, and in the connection's own.
    const std::size_t body = std::exchange(s.budgeted, 0);
    s.body_held = 0;
    ++in_flight_;
    budget_.lend(s.hold, body);
    CallerHandles handles = caller_holding(std::move(s.hold));
    s.away = true;
    std::weak_ptr<Http2Session> weak = weak_from_this();
    Responder respond(
        [weak, loop = slot_->loop, id = s.id, body, carried = std::move(handles.hold)](Response answer) {
          auto deliver = [weak, id, body, answer = std::move(answer), held = std::move(*carried)]() mutable {
            auto self = weak.lock();
            if (!self || !self->session_) return;
            --self->in_flight_;
            self->budget_.returned(body);
            held.free_body();
            // Answered already (408 when its client stopped sending), the
            // stream's room holds that answer now.
            if (Stream* stream = self->find(id); stream && !stream->answered) {
              stream->hold = std::move(held);
              stream->away = false;
              self->submit(*stream, std::move(answer));
            }
            self->wake_writer_.cancel();
            self->budget_freed();
          };
          run_on(*loop, std::move(deliver));
        },
        options_.on_handler_failure, handles.caller);
    s.caller = std::move(handles.caller);
    Request request = std::move(s.request);
    dispatch_request(options_, std::move(request), std::move(respond), s.own_handler);
  }

  void submit(Stream& s, Response answer) {
    leave_queue(s);
    // A client that asked to hear first before it sends gets the answer at
    // once; the stream is then reset once the answer has gone out.
    if (s.discarding && !s.request_ended && !s.reset && !s.expects_continue) {
      s.answered = true;
      // The answer exists: it holds its own size while the client sends on,
      // not the room its request was given.
      const std::size_t size = stored_size(answer);
      if (s.room.bytes > 0) {
        budget_.resize_answer(s.room, room_hold(s), size);
        freed_ = true;
      } else {
        hold(s, size);
        s.held_bytes = size;
      }
      s.held = std::move(answer);
      return;
    }
    s.answered = true;
    if (answer.abandon) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    add_extra_headers(options_, answer);
    const int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
    const std::string status_text = std::to_string(status);
    const bool bodyless = has_no_body(status);

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(answer.headers.size() + 2);
    fields.emplace_back(":status", status_text);
    for (Header& h : answer.headers) {
      if (is_writable_header(h) && !is_connection_header(h.name)) {
        fields.emplace_back(lower(h.name), std::move(h.value));
      }
    }
    if (!bodyless) fields.emplace_back("content-length", std::to_string(answer.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    const bool send_body = !bodyless && !s.head_only && !answer.body.empty();
    if (!send_body) {
      budget_.end_answer(s.room, room_hold(s));
      freed_ = true;
    }
    if (send_body) {
      s.out = std::move(answer.body);
      s.out_sent = 0;
      provider.source.ptr = this;
      provider.read_callback = &read_body;
      if (s.room.bytes > 0) {
        // The answer's room shrinks (or grows) to the body waiting to go out.
        budget_.resize_answer(s.room, room_hold(s), s.out.size());
      } else {
        hold(s, s.out.size());
      }
      out_pending_ += s.out.size();
      answer_progress();
    }
    // The library copies the header texts.
    if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), send_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // A held answer goes out now: the budget holds it from then on as any other.
  Response take_held(Stream& s) {
    Response answer = std::move(*s.held);
    s.held.reset();
    unhold(s, std::exchange(s.held_bytes, 0));
    return answer;
  }

  // Where the stream's answer room is counted in the server's count, unless
  // its hold is with the handler (an answer of the server's own, such as
  // 408, went out meanwhile): the hold then still counts it.
  RequestHold* room_hold(Stream& s) { return s.away ? nullptr : &s.hold; }

  static std::size_t stored_size(const Response& answer) {
    std::size_t n = answer.body.size();
    for (const Header& h : answer.headers) n += h.name.size() + h.value.size();
    return n;
  }

  // An answer that went out while its client still owes body bytes ends the
  // stream with RST_STREAM (NO_ERROR), so that the client can stop sending
  // and the stream cannot stay open on the bytes it owes; the library drops
  // what comes for it afterwards and gives that window back.
  void reset_answered() {
    for (const std::int32_t id : std::exchange(answered_early_, {})) {
      Stream* s = find(id);
      if (!s || s->request_ended || s->reset) continue;
      s->reset = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      wake_writer_.cancel();
    }
  }

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    Http2Session& self = *static_cast<Http2Session*>(source->ptr);
    Stream* s = self.find(stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->out.size() - s->out_sent);
    std::memcpy(buf, s->out.data() + s->out_sent, n);
    s->out_sent += n;
    if (s->out_sent == s->out.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      // The answer is all with the library now: its bytes are free.
      if (s->room.bytes > 0) {
        self.budget_.end_answer(s->room, self.room_hold(*s));
      } else {
        self.unhold(*s, s->out.size());
      }
      // Requests waiting for this connection's room may start.
      self.freed_ = true;
      std::string().swap(s->out);
      s->out_sent = 0;
    }
    self.out_pending_ -= std::min(n, self.out_pending_);
    self.answer_progress();
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = self_of(user_data);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->hold = self.budget_.new_hold();
    stream->request.version = Version::http2;
    const auto now = Clock::now();
    stream->pace = BodyPace(self.options_.timeouts, now, now);
    self.progress_ = true;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = self_of(user_data);
    Stream* s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > self.options_.max_header_bytes) {
      s->headers_too_big = true;
      return 0;
    }
    self.hold(*s, namelen + valuelen);
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      s->request.target = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      s->request.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Http2Session& self = self_of(user_data);
    if (Stream* s = self.find(stream_id)) {
      self.on_body(*s, data, len);
    } else {
      nghttp2_session_consume(self.session_, stream_id, len);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.on_head_complete(*s);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->request_ended = true;
      s->complete = true;
      if (s->held) {
        self.submit(*s, self.take_held(*s));
        return 0;
      }
      self.on_request_complete(*s);
    }
    return 0;
  }

  // The library reports each frame written; see reset_answered.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Http2Session& self = self_of(user_data);
    const Stream* s = self.find(frame->hd.stream_id);
    if (s && !s->request_ended && !s->reset) self.answered_early_.push_back(s->id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Session& self = self_of(user_data);
    Stream* s = self.find(stream_id);
    if (!s) return 0;
    if (s->caller && !s->answered) s->caller->mark_gone();  // reset by the client, or the connection ended
    // Window taken for a stream that ends is the connection's to give back.
    if (s->unconsumed > 0) nghttp2_session_consume_connection(self.session_, s->unconsumed);
    if (s->out_sent < s->out.size()) self.out_pending_ -= std::min(s->out.size() - s->out_sent, self.out_pending_);
    self.budget_.give(s->budgeted);
    // A hold with the handler stays counted until the handler lets it go.
    self.budget_.end_answer(s->room, self.room_hold(*s));
    self.streams_.erase(stream_id);
    self.waiting_.erase(std::remove(self.waiting_.begin(), self.waiting_.end(), stream_id), self.waiting_.end());
    self.answer_progress();
    self.freed_ = true;
    return 0;
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const Options& options_;
  Socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  ByteBudget budget_;
  std::deque<std::int32_t> waiting_;          // complete requests waiting for room, in arrival order
  std::size_t in_flight_ = 0;                 // requests in the handler
  std::size_t out_pending_ = 0;               // answer bytes not yet taken by the library
  bool freed_ = false;                        // room came free since the last review
  std::vector<std::int32_t> answered_early_;  // answers whose END_STREAM went out before the client's
  bool progress_ = false;                     // request bytes came since the last review
  bool draining_ = false;                     // GOAWAY sent or on its way: no new work
  bool idle_armed_ = false;
  bool body_armed_ = false;
  Clock::time_point pause_due_{};  // when the pause limit runs out, if no request bytes come
  Deadline idle_;
  Deadline body_;
  Deadline room_recheck_;  // window held back by the server's memory budget
  Deadline admission_;     // the first waiter's admission time-out
  Deadline answer_stall_;
  Deadline socket_write_;
  bool reading_done_ = false;
  bool socket_held_ = false;  // the socket is not read: the floor's bound holds it back
  bool closed_by_peer_ = false;
  bool writer_finished_ = false;
  Timer wake_writer_;
  Timer writer_done_;
};

}  // namespace

Task<> serve_http2(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                   std::string initial) {
  auto session = std::make_shared<Http2Session>(std::move(state), std::move(slot), std::move(socket));
  co_await session->run(std::move(initial));
}

}  // namespace vl::http::detail
