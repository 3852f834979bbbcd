// WebSocket connections: each message goes to the message handler, answers
// go out as text in the order they are ready, and a bounded number of messages
// may wait for or in the way out.
#include <algorithm>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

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

    const error_code ec = co_await ws_.accept(upgrade);
    if (ec) co_return;

    vl::spawn(slot_->loop->executor(), write_loop(shared_from_this()), vl::TaskKind::connection, "WebSocket writer");
    co_await read_loop();
    ending_ = true;
    wake_writer_.cancel();
    while (!writer_finished_) co_await writer_done_.async_wait(use_task);
    if (const int code = ws_.refusal()) co_await refuse_frame(code);
  }

 private:
  Task<> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      while (pending_ >= std::max<std::size_t>(1, options_.max_pending_messages) && !ending_) {
        co_await wake_reader_.async_wait(use_task);
      }
      if (ending_) co_return;

      buffer.clear();
      // A large message's storage goes with it, not kept for the next one.
      if (buffer.capacity() > 2 * kReadPiece) buffer.shrink_to_fit();
      bool too_big = false;
      do {
        // Over the budget, read on only once answers have gone out; a lone
        // message may always be read, so the connection cannot stall itself.
        while (!budget_.fits(buffer.size() + kReadPiece + state_->options.answer_reserve_bytes) && pending_ > 0 &&
               !ending_) {
          co_await wake_reader_.async_wait(use_task);
        }
        // The server's memory budget: room is freed on other loops too, so
        // it is looked at again shortly rather than waited for.
        while (!budget_.may_read(kReadPiece) && !ending_) {
          // Messages being answered free room by themselves.
          budget_.set_waiting(pending_ == 0);
          wake_reader_.expires_after(kRoomRecheck);
          co_await wake_reader_.async_wait(use_task);
          wake_reader_.expires_at(Timer::time_point::max());
        }
        budget_.set_waiting(false);
        if (ending_) co_return;
        idle_.arm(options_.idle_timeout);
        auto [ec, n] = co_await ws_.read_some(buffer, kReadPiece);
        idle_.disarm();
        if (ec) co_return;  // closed by the client, by the idle close, or failed
        if (too_big || buffer.size() > options_.max_message_bytes) {
          too_big = true;
          buffer.clear();
        }
        // The buffer's storage, less the one piece every reader has.
        budget_.give(reading_);
        reading_ = std::max(buffer.size(), buffer.capacity() - std::min(buffer.capacity(), kReadPiece));
        budget_.take(reading_);
      } while (!ws_.is_message_done());
      budget_.finished();
      budget_.give(std::exchange(reading_, 0));

      if (too_big) {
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
          enqueue(std::move(*answer), Held{});
        }
        continue;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      const std::size_t room =
          options_.answer_bytes ? options_.answer_bytes(message) : state_->options.answer_reserve_bytes;
      // The server's memory budget must have room for its answer; nothing
      // more is read meanwhile.
      AnswerRoom answer_room;
      while (budget_.start_answer(answer_room, room) != ByteBudget::Start::started) {
        if (ending_) co_return;
        wake_reader_.expires_after(kRoomRecheck);
        co_await wake_reader_.async_wait(use_task);
        wake_reader_.expires_at(Timer::time_point::max());
      }
      dispatch(std::move(message), answer_room);
    }
  }

  // `room`: held for its answer, by start_answer.
  void dispatch(std::string message, AnswerRoom room) {
    ++pending_;
    // The message stays the handler's until it answers, and its answer's size
    // is unknown until then: both are held against the budget meanwhile.
    const Held held{message.size(), room};
    budget_.take(held.message);
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    MessageReply reply(
        [weak, loop = slot_->loop, held](std::optional<std::string> answer) {
          auto deliver = [weak, held, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (answer) {
              self->enqueue(std::move(*answer), held);
            } else {
              self->budget_.give(held.message);
              AnswerRoom reserve = held.reserve;
              self->budget_.end_answer(reserve);
              self->release_one();
            }
          };
          run_on(*loop, std::move(deliver));
        },
        std::nullopt);
    try {
      options_.on_message(std::move(message), std::move(reply));
    } catch (const std::exception& e) {
      // The reply, now dropped, releases the message's place.
      log::debug(kLogTarget, "message handler failed", {log::text("error", e.what())});
    }
  }

  // What a message being answered holds: itself, and room for its answer.
  // An answer waiting to go out holds its size as that room.
  struct Held {
    std::size_t message = 0;
    AnswerRoom reserve;
  };

  // On the loop: an answer is ready to go out, in place of `held`.
  void enqueue(std::string answer, Held held) {
    budget_.give(held.message);
    budget_.resize_answer(held.reserve, answer.size());
    outgoing_.push_back({std::move(answer), held.reserve});
    wake_writer_.cancel();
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
      auto [answer, room] = std::move(outgoing_.front());
      outgoing_.pop_front();
      write_deadline_.arm(state_->options.timeouts.write);
      const error_code ec = co_await ws_.write_text(answer);
      write_deadline_.disarm();
      budget_.end_answer(room);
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
  std::deque<std::pair<std::string, AnswerRoom>> outgoing_;
  std::size_t pending_ = 0;  // messages being answered or waiting to go out
  bool ending_ = false;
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
