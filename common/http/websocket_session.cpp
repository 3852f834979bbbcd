// WebSocket connections: each message goes to the message handler, answers
// go out as text in the order they are ready, and a bounded number of messages
// may wait for or in the way out.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/http/detail/http1.h"
#include "common/http/detail/websocket_stream.h"
#include "common/log.h"
#include "common/spawn.h"

namespace vl::http::detail {
namespace {

namespace websocket = beast::websocket;

// Reads are taken in pieces of this size, so a message over the limit can be
// skipped without holding it.
constexpr std::size_t kReadPiece = 64 * 1024;
// With on_message_too_big, oversized messages are read and skipped, but not a
// frame that declares more than this: skipping it would take without end.
constexpr std::uint64_t kSkippableFrame = 64 * 1024 * 1024;
// After a refused frame, what the client still sends is read and dropped so
// that the close frame is not lost to a reset, for as long as a write may take.
constexpr std::size_t kDrainBytes = 1024 * 1024;
// How often a reader held back with the client's bytes unread looks at the
// connection's state: those bytes keep the socket readable, so an end of
// stream or a reset behind them is not signalled.
constexpr std::chrono::milliseconds kLookAgain{250};

// And how much of a long message is read between such looks.
constexpr std::size_t kLookEveryBytes = 1024 * 1024;

using WsClock = std::chrono::steady_clock;

std::uint64_t max_frame(const WebSocketOptions& options) {
  if (!options.on_message_too_big) return options.max_message_bytes;
  return std::max<std::uint64_t>(options.max_message_bytes, kSkippableFrame);
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                   std::string leftover)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options.websocket),
        ws_(std::move(socket), std::move(leftover), max_frame(options_)),
        budget_(*state_),
        idle_(slot_->loop->executor(), [this] { on_idle(); }),
        write_deadline_(slot_->loop->executor(), [this] { close_now(); }),
        close_deadline_(slot_->loop->executor(), [this] { close_now(); }),
        wake_reader_(slot_->loop->executor()),
        wake_writer_(slot_->loop->executor()),
        writer_done_(slot_->loop->executor()) {
    for (auto* t : {&wake_reader_, &wake_writer_, &writer_done_}) t->expires_at(Timer::time_point::max());
  }

  ~WebSocketSession() { slot_->loop->release_memory_after(budget_.peak()); }

  Task<> run(UpgradeRequest upgrade) {
    CloserScope closer(*slot_, [this] { close_now(); });
    ws_.configure();
    ws_.on_close_frame([this] { leave_messages(); });

    const error_code ec = co_await ws_.accept(upgrade);
    if (ec) co_return;

    vl::spawn(slot_->loop->executor(), write_loop(shared_from_this()), vl::TaskKind::connection, "WebSocket writer");
    co_await read_loop();
    ending_ = true;
    leave_messages();
    wake_writer_.cancel();
    while (!writer_finished_) co_await writer_done_.async_wait(use_task);
    if (const int code = ws_.refusal()) co_await refuse_frame(code);
  }

 private:
  Task<> read_loop() {
    for (;;) {
      while (pending_ >= std::max<std::size_t>(1, options_.max_pending_messages) && !ending_) {
        co_await wake_reader_.async_wait(use_task);
      }
      if (ending_) co_return;

      // Read into the storage that is handed on as the message: it is held
      // once, and counted from its first byte until its answer is written.
      std::string message;
      bool too_big = false;
      std::size_t look_at = kLookEveryBytes;
      do {
        // Over the budget, read on only once answers have gone out; a lone
        // message may always be read, so the connection cannot stall itself.
        while (!budget_.fits(message.size() + kReadPiece + state_->options.answer_reserve_bytes) && pending_ > 0 &&
               !ending_) {
          co_await wake_reader_.async_wait(use_task);
        }
        // The server's memory budget: room is freed on other loops too, so
        // it is looked at again shortly rather than waited for. A client
        // that leaves meanwhile is seen by the socket's state, since its
        // unread bytes keep the socket readable.
        bool held_back = false;
        // A read for a next message reserves nothing and does not become
        // the finisher: it may wait for minutes. Past the floor's bound a
        // connection that holds next to nothing still reads in small
        // pieces, so that a small message goes through.
        std::size_t piece = kReadPiece;
        const auto may_read = [this](std::size_t& size, bool in_message) {
          size = kReadPiece;
          if (budget_.may_read(kReadPiece, in_message, in_message)) return true;
          size = budget_.small_piece();
          return size > 0;
        };
        for (auto look = WsClock::now(); !may_read(piece, !message.empty()) && !ending_;) {
          held_back = true;
          if (WsClock::now() >= look) {
            const WebSocketStream::Ahead ahead = ws_.look_ahead();
            if (ahead == WebSocketStream::Ahead::gone) {
              close_now();
              co_return;
            }
            // The library reads it and answers it.
            if (ahead == WebSocketStream::Ahead::close) break;
            look = WsClock::now() + kLookAgain;
          }
          // Messages being answered free room by themselves.
          budget_.set_waiting(pending_ == 0);
          wake_reader_.expires_after(kRoomRecheck);
          co_await wake_reader_.async_wait(use_task);
          wake_reader_.expires_at(Timer::time_point::max());
        }
        budget_.set_waiting(false);
        if (ending_) co_return;
        // What a client that has left sent ahead is not read for nothing: as
        // room frees, many held-back readers would take it at once.
        if (held_back || message.size() >= look_at) {
          if (ws_.look_ahead() == WebSocketStream::Ahead::gone) {
            close_now();
            co_return;
          }
          look_at = message.size() + kLookEveryBytes;
        }
        idle_.arm(options_.idle_timeout);
        auto [ec, n] = co_await ws_.read_some(message, piece);
        idle_.disarm();
        if (ec) co_return;  // closed by the client, by the idle close, or failed
        if (too_big || message.size() > options_.max_message_bytes) {
          too_big = true;
          std::string().swap(message);
        }
        // The message's storage, less the one piece every reader has.
        budget_.give(reading_);
        reading_ = std::max(message.size(), message.capacity() - std::min(message.capacity(), kReadPiece));
        budget_.take(reading_);
      } while (!ws_.is_message_done());
      budget_.finished();
      // Counted on as the message's own until it is answered or dropped.
      const std::size_t held = std::exchange(reading_, 0);

      if (too_big) {
        budget_.give(held);
        if (!options_.on_message_too_big) {
          co_await close(websocket::close_code::too_big);
          co_return;
        }
        std::optional<std::string> answer;
        try {
          answer = options_.on_message_too_big();
        } catch (const std::exception& e) {
          log::debug(kLogTarget, "oversized-message handler failed", {log::text("error", e.what())});
        }
        if (answer) {
          ++pending_;
          enqueue(std::move(*answer), AnswerRoom{}, budget_.new_hold());
        }
        continue;
      }
      const std::size_t room =
          options_.answer_bytes ? options_.answer_bytes(message) : state_->options.answer_reserve_bytes;
      // The server's memory budget must have room for its answer; nothing
      // more is read meanwhile.
      AnswerRoom answer_room;
      RequestHold hold = budget_.new_hold();
      const Admission admission = co_await admit(answer_room, hold, room);
      if (admission == Admission::started) {
        dispatch(std::move(message), held, answer_room, std::move(hold));
        continue;
      }
      // A client that closes or leaves waits for none of its answers.
      if (admission != Admission::busy) leave_messages();
      std::optional<std::string> answer;
      if (admission == Admission::busy && options_.on_busy) {
        try {
          answer = options_.on_busy(message);
        } catch (const std::exception& e) {
          log::debug(kLogTarget, "busy-message handler failed", {log::text("error", e.what())});
        }
      }
      std::string().swap(message);
      budget_.give(held);
      if (admission == Admission::gone) co_return;
      // Dropped for a close frame: the next read takes it, and the library
      // answers it and ends.
      if (answer) {
        ++pending_;
        enqueue(std::move(*answer), AnswerRoom{}, budget_.new_hold());
      }
    }
  }

  enum class Admission {
    started,  // `room` is held for the answer
    busy,     // no room came within the admission time-out
    closing,  // the client sent a close frame: it wants no answers
    gone,     // the client left, or the connection ends
  };

  // Holds room for the answer to a whole message: at once, in the server's
  // queue, or (a small answer) once one of this connection's small answers
  // has gone out. The message stays counted meanwhile, while the connection
  // does not count as waiting for room, since the message frees its part by
  // itself within the admission time-out. The client is watched: a close
  // frame, an end of stream or a reset ends the wait at once.
  Task<Admission> admit(AnswerRoom& room, RequestHold& hold, std::size_t bytes) {
    if (budget_.start_answer(room, hold, bytes) == ByteBudget::Start::started) co_return Admission::started;
    const auto due = WsClock::now() + state_->options.timeouts.admission;
    MemoryCount::Ticket ticket;
    idle_.arm(options_.idle_timeout);
    const Admission admission = co_await wait_for_room(room, hold, bytes, ticket, due);
    idle_.disarm();
    co_return admission;
  }

  Task<Admission> wait_for_room(AnswerRoom& room, RequestHold& hold, std::size_t bytes, MemoryCount::Ticket& ticket,
                                WsClock::time_point due) {
    for (;;) {
      if (ticket.pending()) {
        if (ticket.claim()) {
          budget_.claimed(room, hold, bytes);
          co_return Admission::started;
        }
      } else {
        const ByteBudget::Start start = budget_.start_answer(room, hold, bytes);
        if (start == ByteBudget::Start::started) co_return Admission::started;
        if (start == ByteBudget::Start::queue) {
          ticket = budget_.queue_answer(bytes, [loop = slot_->loop, weak = weak_from_this()] {
            loop->post([weak] {
              if (const auto self = weak.lock()) self->wake_reader_.cancel();
            });
          });
          continue;  // granted at once, maybe
        }
      }
      if (ending_) co_return Admission::gone;
      const auto now = WsClock::now();
      if (now >= due) co_return Admission::busy;
      auto wake = due;
      switch (ws_.look_ahead()) {
        case WebSocketStream::Ahead::close: co_return Admission::closing;
        case WebSocketStream::Ahead::gone: close_now(); co_return Admission::gone;
        case WebSocketStream::Ahead::bytes: wake = std::min(due, now + kLookAgain); break;
        case WebSocketStream::Ahead::nothing: watch_readable(); break;
      }
      wake_reader_.expires_at(wake);
      co_await wake_reader_.async_wait(use_task);
      wake_reader_.expires_at(Timer::time_point::max());
    }
  }

  // Wakes the reader when the socket turns readable: bytes, an end of
  // stream or a reset have come.
  void watch_readable() {
    if (watching_) return;
    watching_ = true;
    ws_.socket().async_wait(tcp::socket::wait_read, [weak = weak_from_this()](const error_code&) {
      const auto self = weak.lock();
      if (!self) return;
      self->watching_ = false;
      self->wake_reader_.cancel();
    });
  }

  // `room`, `hold`: held for its answer, by start_answer.
  // `bytes`: what the message holds, counted since it was read.
  void dispatch(std::string message, std::size_t bytes, AnswerRoom room, RequestHold hold) {
    ++pending_;
    // The message stays the handler's until it answers, and its answer's size
    // is unknown until then: both are held against the budget meanwhile, in
    // the server's count by `hold`, which goes with the handler.
    const std::uint64_t number = ++messages_;
    const Held held{bytes, room, number};
    budget_.lend(hold, bytes);
    CallerHandles handles = caller_holding(std::move(hold));
    callers_.emplace(number, handles.caller);
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    MessageReply reply(
        [weak, loop = slot_->loop, held, carried = std::move(handles.hold)](std::optional<std::string> answer) {
          auto deliver = [weak, held, answer = std::move(answer), hold = std::move(*carried)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->callers_.erase(held.number);
            self->budget_.returned(held.message);
            hold.free_body();
            if (answer) {
              self->enqueue(std::move(*answer), held.reserve, std::move(hold));
            } else {
              AnswerRoom reserve = held.reserve;
              self->budget_.end_answer(reserve, &hold);
              self->release_one();
            }
          };
          run_on(*loop, std::move(deliver));
        },
        std::nullopt, std::move(handles.caller));
    try {
      options_.on_message(std::move(message), std::move(reply));
    } catch (const std::exception& e) {
      // The reply, now dropped, releases the message's place.
      log::debug(kLogTarget, "message handler failed", {log::text("error", e.what())});
    }
  }

  // What a message being answered holds in the connection's own count:
  // itself, and room for its answer.
  struct Held {
    std::size_t message = 0;
    AnswerRoom reserve;
    std::uint64_t number = 0;  // its caller's in callers_
  };

  // An answer waiting to go out holds its size as its room.
  struct Outgoing {
    std::string answer;
    AnswerRoom room;
    RequestHold hold;
  };

  // On the loop: an answer is ready to go out in `room`.
  void enqueue(std::string answer, AnswerRoom room, RequestHold hold) {
    budget_.resize_answer(room, &hold, answer.size());
    outgoing_.push_back({std::move(answer), room, std::move(hold)});
    wake_writer_.cancel();
  }

  // The client closed, reset or ended the connection: messages still with
  // their handlers are answered for nobody.
  void leave_messages() {
    for (auto& [number, caller] : std::exchange(callers_, {})) caller->mark_gone();
  }

  // No frame for the idle time: say goodbye with a close frame. The pending
  // read ends when the client answers it, or when the write deadline closes
  // the socket.
  void on_idle() {
    if (ending_) return;
    ending_ = true;
    wake_writer_.cancel();
    wake_reader_.cancel();
    vl::spawn(slot_->loop->executor(), idle_close(shared_from_this()), vl::TaskKind::connection,
              "WebSocket idle close");
  }

  static Task<> idle_close(std::shared_ptr<WebSocketSession> self) {
    self->close_deadline_.arm(self->state_->options.timeouts.write);
    co_await self->ws_.close(websocket::close_code::going_away);
    self->close_now();
  }

  // On the loop: a message needs no more room.
  void release_one() {
    --pending_;
    wake_reader_.cancel();
  }

  static Task<> write_loop(std::shared_ptr<WebSocketSession> self) {
    co_await self->write_all();
    self->writer_finished_ = true;
    self->writer_done_.cancel();
  }

  Task<> write_all() {
    while (!ending_) {
      if (outgoing_.empty()) {
        co_await wake_writer_.async_wait(use_task);
        continue;
      }
      Outgoing out = std::move(outgoing_.front());
      outgoing_.pop_front();
      write_deadline_.arm(state_->options.timeouts.write);
      const error_code ec = co_await ws_.write_text(out.answer);
      write_deadline_.disarm();
      budget_.end_answer(out.room, &out.hold);
      release_one();
      if (ec) {
        close_now();  // ends the reader too
        co_return;
      }
    }
  }

  // Fails the connection as the protocol asks for a frame refused by its
  // header: a close frame with `code`, written by hand since the library's
  // stream has failed, and the connection closed. The writer has ended, so
  // no other frame is under way.
  Task<> refuse_frame(int code) {
    Socket& socket = ws_.socket();
    const char frame[4] = {'\x88', 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    close_deadline_.arm(state_->options.timeouts.write);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), use_task);
    if (!ec) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      char drain[16 * 1024];
      for (std::size_t drained = 0; drained < kDrainBytes;) {
        auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(drain), use_task);
        if (read_ec) break;
        drained += got;
      }
    }
    close_deadline_.disarm();
    close_now();
  }

  Task<> close(websocket::close_code code) {
    const error_code ec = co_await ws_.close(code);
    if (ec) close_now();
  }

  void close_now() {
    ending_ = true;
    boost::system::error_code ignored;
    ws_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.socket().close(ignored);
    wake_reader_.cancel();
    wake_writer_.cancel();
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const WebSocketOptions& options_;
  WebSocketStream ws_;
  ByteBudget budget_;
  Deadline idle_;
  Deadline write_deadline_;
  Deadline close_deadline_;
  std::size_t reading_ = 0;
  std::deque<Outgoing> outgoing_;
  // The callers of messages with their handlers, by number.
  std::map<std::uint64_t, std::shared_ptr<Caller>> callers_;
  std::uint64_t messages_ = 0;
  std::size_t pending_ = 0;  // messages being answered or waiting to go out
  bool ending_ = false;
  bool watching_ = false;  // a wait for the socket to turn readable is under way
  bool writer_finished_ = false;
  Timer wake_reader_;
  Timer wake_writer_;
  Timer writer_done_;
};

}  // namespace

Task<> serve_websocket(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                       UpgradeRequest upgrade, std::string leftover) {
  auto session =
      std::make_shared<WebSocketSession>(std::move(state), std::move(slot), std::move(socket), std::move(leftover));
  co_await session->run(std::move(upgrade));
}

}  // namespace vl::http::detail
