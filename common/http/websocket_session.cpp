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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/http/detail/http1.h"
#include "common/log.h"
#include "common/spawn.h"

namespace vl::http::detail {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
namespace websocket = beast::websocket;

// Reads are taken in pieces of this size, so a message over the limit can be
// skipped without holding it.
constexpr std::size_t kReadPiece = 64 * 1024;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                   beast::tcp_stream stream)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options.websocket),
        ws_(std::move(stream)),
        wake_reader_(slot_->strand),
        wake_writer_(slot_->strand),
        writer_done_(slot_->strand) {
    for (auto* t : {&wake_reader_, &wake_writer_, &writer_done_}) t->expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> run(UpgradeRequest upgrade) {
    CloserScope closer(*slot_, [this] { close_now(); });
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(0);  // the session enforces its own limit while reading
    ws_.auto_fragment(false);

    auto [ec] = co_await ws_.async_accept(upgrade, as_tuple(use_awaitable));
    if (ec) co_return;

    vl::spawn(slot_->strand, write_loop(shared_from_this()), vl::TaskKind::connection, "WebSocket writer");
    co_await read_loop();
    ending_ = true;
    wake_writer_.cancel();
    while (!writer_finished_) co_await writer_done_.async_wait(as_tuple(use_awaitable));
  }

 private:
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      while (pending_ >= std::max<std::size_t>(1, options_.max_pending_messages) && !ending_) {
        co_await wake_reader_.async_wait(as_tuple(use_awaitable));
      }
      if (ending_) co_return;

      buffer.clear();
      bool too_big = false;
      do {
        auto [ec, n] = co_await ws_.async_read_some(buffer, kReadPiece, as_tuple(use_awaitable));
        if (ec) co_return;  // closed by the client, or failed
        if (too_big || buffer.size() > options_.max_message_bytes) {
          too_big = true;
          buffer.clear();
        }
      } while (!ws_.is_message_done());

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
          enqueue(std::move(*answer));
        }
        continue;
      }
      dispatch(beast::buffers_to_string(buffer.data()));
    }
  }

  void dispatch(std::string message) {
    ++pending_;
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    MessageReply reply(
        [weak, strand = slot_->strand](std::optional<std::string> answer) {
          asio::post(strand, [weak, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (answer) {
              self->enqueue(std::move(*answer));
            } else {
              self->release_one();
            }
          });
        },
        std::nullopt);
    try {
      options_.on_message(std::move(message), std::move(reply));
    } catch (const std::exception& e) {
      // The reply, now dropped, releases the message's place.
      log::debug(kLogTarget, "message handler failed", {log::text("error", e.what())});
    }
  }

  // On the strand: an answer is ready to go out.
  void enqueue(std::string answer) {
    outgoing_.push_back(std::move(answer));
    wake_writer_.cancel();
  }

  // On the strand: a message needs no more room.
  void release_one() {
    --pending_;
    wake_reader_.cancel();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WebSocketSession> self) {
    co_await self->write_all();
    self->writer_finished_ = true;
    self->writer_done_.cancel();
  }

  asio::awaitable<void> write_all() {
    while (!ending_) {
      if (outgoing_.empty()) {
        co_await wake_writer_.async_wait(as_tuple(use_awaitable));
        continue;
      }
      std::string answer = std::move(outgoing_.front());
      outgoing_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(answer), as_tuple(use_awaitable));
      release_one();
      if (ec) {
        close_now();  // ends the reader too
        co_return;
      }
    }
  }

  asio::awaitable<void> close(websocket::close_code code) {
    auto [ec] = co_await ws_.async_close(code, as_tuple(use_awaitable));
    if (ec) close_now();
  }

  void close_now() {
    ending_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    wake_reader_.cancel();
    wake_writer_.cancel();
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const WebSocketOptions& options_;
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> outgoing_;
  std::size_t pending_ = 0;  // messages being answered or waiting to go out
  bool ending_ = false;
  bool writer_finished_ = false;
  asio::steady_timer wake_reader_;
  asio::steady_timer wake_writer_;
  asio::steady_timer writer_done_;
};

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                      beast::tcp_stream stream, UpgradeRequest upgrade) {
  auto session = std::make_shared<WebSocketSession>(std::move(state), std::move(slot), std::move(stream));
  co_await session->run(std::move(upgrade));
}

}  // namespace vl::http::detail
