// HTTP/1.x connections: one request at a time, kept alive between requests,
// with the body limit, early answers and the hand-over to WebSocket.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/http/detail/http1.h"
#include "common/log.h"

namespace vl::http::detail {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

// After answering a request whose body we will not read, the client may still
// be sending. Closing at once would make the kernel reset the connection, and a
// reset can destroy the answer before the client reads it; so stop sending and
// read what still comes, for a bounded time and amount.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

bool is_parse_error(const boost::system::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void close_stream(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

asio::awaitable<void> close_lingering(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  char buf[16 * 1024];
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) break;
    drained += n;
  }
  stream.close();
}

enum class PeerState { waiting, sent_more, gone };

// What a connection that turned readable while its request is being answered
// holds: more requests sent ahead, or the client's close.
PeerState peek_peer(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::sent_more;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return PeerState::waiting;
  return PeerState::gone;  // end of stream, or reset
}

// Statuses whose answers carry no body by definition.
bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Writes `answer`; false when the connection failed.
// The answer's size as the connection's budget counts it.
std::size_t answer_bytes(const Response& answer) {
  std::size_t n = answer.body.size() + 64;
  for (const Header& h : answer.headers) n += h.name.size() + h.value.size() + 4;
  return n;
}

// `deadline` cancels the socket's operations when it passes.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, Deadline& deadline, const Options& options,
                                   Response answer, unsigned version, bool head_only, bool keep_alive) {
  add_extra_headers(options, answer);
  bhttp::response<bhttp::string_body> message;
  message.version(version);
  message.result(answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 500u);
  for (const Header& h : answer.headers) {
    if (is_writable_header(h) && !is_connection_header(h.name)) message.insert(h.name, h.value);
  }
  message.keep_alive(keep_alive);
  if (has_no_body(answer.status)) {
    // Nothing to frame.
  } else if (head_only) {
    message.content_length(answer.body.size());
  } else {
    message.content_length(answer.body.size());
    message.body() = std::move(answer.body);
  }
  boost::system::error_code ec;
  bhttp::response_serializer<bhttp::string_body> serializer(message);
  if (head_only) serializer.split(true);
  // Written piece by piece, each with the write deadline: a client that stops
  // reading its answer holds the connection only so long, while a large
  // answer read steadily may take longer than that in all.
  while (!ec && !(head_only ? serializer.is_header_done() : serializer.is_done())) {
    deadline.arm(options.timeouts.write);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_some(stream, serializer, as_tuple(use_awaitable));
  }
  deadline.disarm();
  co_return !ec;
}

// The handler's answer, brought back onto the connection's strand.
struct PendingAnswer {
  explicit PendingAnswer(const Strand& strand) : signal(strand) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer signal;
  std::optional<Response> answer;
};

class Http1Session {
 public:
  Http1Session(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, tcp::socket socket,
               const std::string& initial, std::chrono::steady_clock::time_point head_deadline)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options),
        stream_(std::move(socket)),
        // Bounded, so that an endless chunk extension or trailer section
        // cannot grow it: the parser needs each such line whole.
        buffer_(std::max(options_.max_header_bytes + kBufferSlack, initial.size())),
        budget_(*state_),
        deadline_(slot_->strand,
                  [this] {
                    boost::system::error_code ignored;
                    stream_.socket().cancel(ignored);
                  }),
        head_deadline_(head_deadline) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
  }

  asio::awaitable<void> run() {
    std::optional<CloserScope> closer;
    closer.emplace(*slot_, [this] {
      close_stream(stream_);
      if (pending_) pending_->signal.cancel();
    });
    for (bool first = true;; first = false) {
      if (!first && buffer_.size() == 0) {
        // Kept alive: wait for the next request's first byte.
        budget_.set(0);
        release_memory(*state_, std::exchange(peak_since_trim_, 0));
        deadline_.arm(options_.timeouts.idle);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), as_tuple(use_awaitable));
        deadline_.disarm();
        if (ec) {
          close_stream(stream_);
          co_return;
        }
        buffer_.commit(n);
        head_deadline_ = std::chrono::steady_clock::now() + options_.timeouts.head;
      } else if (!first) {
        head_deadline_ = std::chrono::steady_clock::now() + options_.timeouts.head;
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
      // The limit is applied once the head is known, since it may depend on it.
      parser.body_limit(boost::none);

      deadline_.arm_at(head_deadline_);
      auto [ec, ignored] = co_await bhttp::async_read_header(stream_, buffer_, parser, as_tuple(use_awaitable));
      deadline_.disarm();
      if (ec) {
        co_await answer_read_error(ec, nullptr, /*in_head=*/true);
        co_return;
      }
      auto& message = parser.get();
      std::size_t head_bytes = 0;
      for (const auto& field : message) head_bytes += field.name_string().size() + field.value().size() + 4;
      head_bytes += message.target().size() + message.method_string().size() + 16;
      note_held(head_bytes + buffer_.size());
      if (options_.websocket.on_message && beast::websocket::is_upgrade(message) && parser.is_done()) {
        closer.reset();  // the WebSocket session installs its own
        // Frames the client sent right behind its upgrade request are already
        // in the buffer; the WebSocket session must see them first.
        std::string leftover = beast::buffers_to_string(buffer_.data());
        release_memory(*state_, peak_since_trim_);
        co_await serve_websocket(state_, slot_, std::move(stream_), parser.release(), std::move(leftover));
        co_return;
      }

      Request request = to_request(message);
      const unsigned version = message.version();
      const bool head_only = message.method() == bhttp::verb::head;
      const bool body_pending = !parser.is_done();

      std::size_t limit = options_.max_body_bytes;
      if (options_.on_head) {
        HeadDecision decision;
        try {
          decision = options_.on_head(request);
        } catch (const std::exception& e) {
          decision.answer = handler_failed(options_, e.what());
        }
        if (decision.answer && decision.answer->abandon) {
          close_stream(stream_);
          co_return;
        }
        if (decision.answer) {
          const bool keep = !body_pending && message.keep_alive() && !decision.answer->close;
          if (!co_await write_answer(stream_, deadline_, options_, std::move(*decision.answer), version, head_only,
                                     keep)) {
            co_return;
          }
          if (keep) continue;
          co_await close_lingering(stream_);
          co_return;
        }
        if (decision.max_body_bytes) limit = *decision.max_body_bytes;
      }

      // No body may take the connection past its budget.
      const std::size_t room = budget_.limit() - std::min(budget_.limit(), head_bytes + buffer_.size());
      limit = std::min(limit, room);
      if (auto length = parser.content_length(); length && *length > limit) {
        if (options_.deliver_over_limit) {
          co_await deliver_over_limit(std::move(request), version, head_only);
          co_return;
        }
        if (co_await write_answer(stream_, deadline_, options_, body_too_large(options_, request), version, head_only,
                                  false)) {
          co_await close_lingering(stream_);
        }
        co_return;
      }
      parser.body_limit(limit);

      if (body_pending) {
        if (auto it = message.find(bhttp::field::expect);
            it != message.end() && equals_ignoring_case(it->value(), "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on(bhttp::status::continue_, version);
          auto [write_ec, n] = co_await bhttp::async_write(stream_, go_on, as_tuple(use_awaitable));
          if (write_ec) co_return;
        }
        // Read piece by piece: the deadline is for a body that stops
        // arriving, not for a large one arriving slowly but steadily.
        while (!parser.is_done()) {
          deadline_.arm(options_.timeouts.body);
          std::tie(ec, ignored) = co_await bhttp::async_read_some(stream_, buffer_, parser, as_tuple(use_awaitable));
          deadline_.disarm();
          if (ec == bhttp::error::body_limit && options_.deliver_over_limit) {
            co_await deliver_over_limit(std::move(request), version, head_only);
            co_return;
          }
          if (ec) {
            co_await answer_read_error(ec, &request, /*in_head=*/false);
            co_return;
          }
          note_held(head_bytes + buffer_.size() + parser.get().body().size());
        }
      }
      request.body = std::move(parser.get().body());
      const bool client_keeps = parser.get().keep_alive();

      std::optional<Response> answer = co_await call_handler(std::move(request));
      if (!answer) co_return;  // stopped while the handler ran
      if (answer->abandon) {
        close_stream(stream_);
        co_return;
      }
      note_held(head_bytes + buffer_.size() + answer_bytes(*answer));
      const bool keep = client_keeps && !answer->close && !slot_->closed;
      if (!co_await write_answer(stream_, deadline_, options_, std::move(*answer), version, head_only, keep)) co_return;
      if (!keep) {
        co_await close_lingering(stream_);
        co_return;
      }
    }
  }

 private:
  // Hands on a request whose body is over its limit, without the body; the
  // rest of the body is left unread, so the connection ends after the answer.
  asio::awaitable<void> deliver_over_limit(Request request, unsigned version, bool head_only) {
    request.body.clear();
    request.body_over_limit = true;
    std::optional<Response> answer = co_await call_handler(std::move(request));
    if (!answer) co_return;
    if (co_await write_answer(stream_, deadline_, options_, std::move(*answer), version, head_only, false)) {
      co_await close_lingering(stream_);
    }
  }

  asio::awaitable<std::optional<Response>> call_handler(Request request) {
    auto pending = std::make_shared<PendingAnswer>(slot_->strand);
    Responder respond(
        [pending, strand = slot_->strand](Response answer) mutable {
          // A handler that answers before it returns is already on the strand:
          // taking the answer at once spares two hand-offs between threads.
          if (strand.running_in_this_thread()) {
            pending->answer = std::move(answer);
            pending->signal.cancel();
            return;
          }
          asio::post(strand, [pending, answer = std::move(answer)]() mutable {
            pending->answer = std::move(answer);
            pending->signal.cancel();
          });
        },
        options_.on_handler_failure);
    const std::shared_ptr<Caller> caller = respond.caller();
    dispatch_request(options_, std::move(request), std::move(respond));
    pending_ = pending.get();
    // The socket is watched meanwhile, so that a client that leaves is seen
    // while its answer is still being worked on. Bytes sent ahead (pipelined
    // requests) end the watch: they are not read before the answer.
    bool watching = true;
    while (!pending->answer && !slot_->closed) {
      if (!watching) {
        co_await pending->signal.async_wait(as_tuple(use_awaitable));
        continue;
      }
      using namespace asio::experimental::awaitable_operators;
      auto woken = co_await (pending->signal.async_wait(as_tuple(use_awaitable)) ||
                             stream_.socket().async_wait(tcp::socket::wait_read, as_tuple(use_awaitable)));
      if (woken.index() == 0 || std::get<0>(std::get<1>(woken))) continue;
      switch (peek_peer(stream_.socket())) {
        case PeerState::waiting:
          break;
        case PeerState::sent_more:
          watching = false;
          break;
        case PeerState::gone:
          watching = false;
          caller->mark_gone();
          break;
      }
    }
    pending_ = nullptr;
    co_return std::move(pending->answer);
  }

  // Answers what can still be answered after a failed read, then closes.
  asio::awaitable<void> answer_read_error(const boost::system::error_code& ec, const Request* head, bool in_head) {
    if (ec == bhttp::error::end_of_stream) {
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.close();
      co_return;
    }
    std::optional<Response> answer;
    if (deadline_.expired()) {
      // A deadline cancelled the read: the client was too slow, not gone.
      answer = make_response(408, "text/plain; charset=utf-8", "Request timeout");
    } else if (ec == bhttp::error::body_limit && head) {
      answer = body_too_large(options_, *head);
    } else if (ec == bhttp::error::buffer_overflow) {
      // A head line, chunk line or trailer section longer than the buffer.
      answer = in_head ? make_response(431, "text/plain; charset=utf-8", "Request header fields too large")
                       : make_response(400, "text/plain; charset=utf-8", "Bad request");
    } else if (ec == bhttp::error::header_limit) {
      answer = make_response(431, "text/plain; charset=utf-8", "Request header fields too large");
    } else if (is_parse_error(ec) && ec != bhttp::error::partial_message) {
      answer = make_response(400, "text/plain; charset=utf-8", "Bad request");
    }
    if (!answer) {
      close_stream(stream_);  // the connection itself failed
      co_return;
    }
    log::debug(kLogTarget, "unreadable request", {log::text("error", ec.message())});
    if (co_await write_answer(stream_, deadline_, options_, std::move(*answer), 11, false, false)) {
      co_await close_lingering(stream_);
    }
  }

  void note_held(std::size_t bytes) {
    budget_.set(bytes);
    peak_since_trim_ = std::max(peak_since_trim_, bytes);
  }

 public:
  ~Http1Session() { release_memory(*state_, peak_since_trim_); }

 private:
  // Room in the read buffer beyond the largest head, for body bytes read
  // together with it.
  static constexpr std::size_t kBufferSlack = 64 * 1024;
  static constexpr std::size_t kFirstRead = 4096;

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const Options& options_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ByteBudget budget_;
  Deadline deadline_;
  std::chrono::steady_clock::time_point head_deadline_;
  std::size_t peak_since_trim_ = 0;
  PendingAnswer* pending_ = nullptr;
};

}  // namespace

Request to_request(const UpgradeRequest& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? Version::http1_0 : Version::http1_1;
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

asio::awaitable<void> serve_http1(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                  tcp::socket socket, std::string initial,
                                  std::chrono::steady_clock::time_point head_deadline) {
  Http1Session session(std::move(state), std::move(slot), std::move(socket), initial, head_deadline);
  co_await session.run();
}

asio::awaitable<void> refuse_connection(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                        tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  CloserScope closer(*slot, [&stream] { close_stream(stream); });
  Deadline deadline(slot->strand, [&stream] { close_stream(stream); });
  // Answered before any request is read: the client gets it whatever it sends.
  if (co_await write_answer(stream, deadline, state->options, state->options.over_connection_limit, 11, false,
                            false)) {
    co_await close_lingering(stream);
  }
}

}  // namespace vl::http::detail
