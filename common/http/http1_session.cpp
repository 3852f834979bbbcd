// HTTP/1.x connections: one request at a time, kept alive between requests,
// with the body limit, early answers and the hand-over to WebSocket.
//
// The request is parsed straight into the Request handed to the handler, and
// the answer's head is written by hand into a buffer the connection keeps, then
// sent with its body in one gather write: the common request costs one read,
// one write and no allocation beyond what the Request itself holds.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/http/detail/body_pace.h"
#include "common/http/detail/body_storage.h"
#include "common/http/detail/http1.h"
#include "common/log.h"
#include "common/text.h"

namespace vl::http::detail {
namespace {

using error_code = boost::system::error_code;

// After answering a request whose body we will not read, the client may still
// be sending. Closing at once would make the kernel reset the connection, and a
// reset can destroy the answer before the client reads it; so stop sending and
// read what still comes, for a bounded time and amount.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// The most one read asks of the socket.
constexpr std::size_t kReadSize = 64 * 1024;
// The most one read of a request head asks for while the memory budget holds
// body reads back.
constexpr std::size_t kHeadPiece = 2 * 1024;
// A connection's share of its loop before it lets the others run. Pipelined
// requests answered at once come from the buffer and their answers fit the
// socket's buffer, so nothing else would end the turn: a client that sends
// without reading would keep the loop for thousands of requests, and a new
// connection's first request with it.
constexpr std::size_t kTurnRequests = 16;
constexpr std::size_t kTurnBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

bool is_parse_error(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

Task<> close_lingering(Socket& socket, Deadline& deadline) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.arm(kLingerTime);
  char buf[16 * 1024];
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_task);
    if (ec) break;
    drained += n;
  }
  deadline.disarm();
  socket.close(ignored);
}

// The answer's size as the connection's budget counts it.
std::size_t answer_bytes(const Response& answer) {
  std::size_t n = answer.body.size() + 64;
  for (const Header& h : answer.headers) n += h.name.size() + h.value.size() + 4;
  return n;
}

// Field names and values longer than this are not written (the head's own
// fields are far shorter).
constexpr std::size_t kLongestField = 65533;

void append_number(std::string& out, std::size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(p, end);
}

// Writes the head of `answer` into `out`: the status line, the answer's own
// headers in order, then Connection where the version needs it to say what
// `keep_alive` says, then Content-Length.
void write_head(std::string& out, const Response& answer, unsigned version, bool keep_alive) {
  const unsigned status = answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 500u;
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const Header& h : answer.headers) {
    if (!is_writable_header(h) || is_connection_header(h.name)) continue;
    // Optional whitespace around a header value is not written.
    const std::string_view value = vl::trim_blanks(h.value);
    if (h.name.size() > kLongestField || value.size() > kLongestField) continue;
    out += h.name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (!has_no_body(answer.status)) {
    out += "Content-Length: ";
    append_number(out, answer.body.size());
    out += "\r\n";
  }
  out += "\r\n";
}

// Sends `head` and then `body` in as few writes as the socket takes; false
// when the connection failed. Each write has the write deadline: a client that
// stops reading its answer holds the connection only so long, while a large
// answer read steadily may take longer than that in all.
Task<bool> send(Socket& socket, Deadline& deadline, const Options& options, std::string_view head,
                std::string_view body) {
  const std::size_t total = head.size() + body.size();
  const auto rest = [&](std::size_t sent) -> std::array<asio::const_buffer, 2> {
    if (sent < head.size()) return {asio::buffer(head.substr(sent)), asio::buffer(body)};
    return {asio::buffer(body.substr(sent - head.size())), asio::const_buffer()};
  };
  // Most answers fit the socket's buffer: written at once, they cost no
  // completion to run and no further turn of the loop. The socket does not
  // block (see Http1Session), so a full buffer gives would_block.
  error_code ec;
  std::size_t sent = socket.write_some(rest(0), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  while (sent < total) {
    deadline.arm(options.timeouts.write);
    auto [write_ec, n] = co_await socket.async_write_some(rest(sent), use_task);
    deadline.disarm();
    if (write_ec) co_return false;
    sent += n;
  }
  co_return true;
}

// Writes `answer`, with `head` as the connection's reused buffer for its head.
Task<bool> write_answer(Socket& socket, Deadline& deadline, const Options& options, std::string& head, Response answer,
                        unsigned version, bool head_only, bool keep_alive) {
  add_extra_headers(options, answer);
  write_head(head, answer, version, keep_alive);
  const bool body = !head_only && !has_no_body(answer.status);
  co_return co_await send(socket, deadline, options, head, body ? std::string_view(answer.body) : std::string_view());
}

// Parses a request into the Request the handler gets, with no copy between.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request& request() { return request_; }
  Request take() { return std::move(request_); }
  unsigned version() const { return version_; }
  bool head_only() const { return verb_ == bhttp::verb::head; }
  // The head's size as the connection's budget counts it.
  std::size_t head_bytes() const { return head_bytes_; }
  // The most the body can take in the end, once it is known.
  void set_body_ceiling(std::size_t bytes) { body_ceiling_ = bytes; }
  std::size_t body_ceiling() const { return body_ceiling_; }
  // As the first Connection header says, by the request's version.
  bool keeps_alive() const {
    const std::string* connection = request_.header("connection");
    if (version_ < 11) return connection && bhttp::token_list{*connection}.exists("keep-alive");
    return !connection || !bhttp::token_list{*connection}.exists("close");
  }

 private:
  void on_request_impl(bhttp::verb verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    verb_ = verb;
    version_ = static_cast<unsigned>(version);
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version == 10 ? Version::http1_0 : Version::http1_1;
    head_bytes_ += target.size() + method.size() + 16;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    request_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    head_bytes_ += name.size() + value.size() + 4;
  }
  void on_header_impl(error_code&) override {}
  // Storage grows with what arrives, not by the length declared: a head
  // alone must not make the server hold a body's worth.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > request_.body.max_size()) ec = bhttp::error::buffer_overflow;
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    append_body(request_.body, {body.data(), body.size()}, body_ceiling_);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    append_body(request_.body, {body.data(), body.size()}, body_ceiling_);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request request_;
  bhttp::verb verb_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  std::size_t head_bytes_ = 0;
  std::size_t body_ceiling_ = 0;
};

// The upgrade request in the form the WebSocket library takes.
UpgradeRequest to_upgrade_request(const Request& request, unsigned version) {
  UpgradeRequest message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(version);
  for (const Header& h : request.headers) message.insert(h.name, h.value);
  return message;
}

// The most the read kept waiting while a request is answered takes.
constexpr std::size_t kAheadReadSize = 4 * 1024;

// The outcome of the read kept waiting while a request is answered.
struct AheadRead {
  error_code ec;
  std::size_t bytes = 0;
};

// The handler's answer, waited for on the connection's loop. Answer channels
// reach it by a weak pointer and the number of the request they answer.
struct AnswerWait {
  explicit AnswerWait(const Executor& executor) : signal(executor) { signal.expires_at(Timer::time_point::max()); }
  Timer signal;
  std::optional<Response> answer;
  RequestHold hold;  // what the answered request holds in the server's count
  std::optional<HeadDecision> decision;
  std::uint64_t request = 0;
  // The read kept waiting while a request is answered: in flight, or its
  // outcome not yet taken, with the bytes it took in `ahead`. The read holds
  // `ahead` itself, since it may end after the connection.
  bool reading = false;
  std::optional<AheadRead> read;
  std::shared_ptr<std::array<char, kAheadReadSize>> ahead;

  // An answer that finds its connection gone, or another request under
  // way, is dropped with its hold.
  static void deliver(const std::weak_ptr<AnswerWait>& weak, std::uint64_t request, Response answer, RequestHold hold) {
    auto wait = weak.lock();
    if (!wait || wait->request != request) return;
    wait->answer = std::move(answer);
    wait->hold = std::move(hold);
    wait->signal.cancel();
  }
};

class Http1Session {
 public:
  Http1Session(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
               const std::string& initial, std::chrono::steady_clock::time_point head_deadline)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options),
        socket_(std::move(socket)),
        // Bounded, so that an endless chunk extension or trailer section
        // cannot grow it: the parser needs each such line whole.
        buffer_(std::max(options_.max_header_bytes + kBufferSlack, initial.size())),
        budget_(*state_),
        deadline_(slot_->loop->executor(),
                  [this] {
                    error_code ignored;
                    socket_.cancel(ignored);
                  }),
        wait_(std::make_shared<AnswerWait>(slot_->loop->executor())),
        head_deadline_(head_deadline) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
    // Writes are tried directly first; see send().
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  ~Http1Session() { slot_->loop->release_memory_after(peak_since_trim_); }

  Task<> run() {
    std::optional<CloserScope> closer;
    closer.emplace(*slot_, [this] {
      close_socket(socket_);
      wait_->signal.cancel();
    });
    for (bool first = true;; first = false) {
      if (!first) {
        if (turn_requests_ >= kTurnRequests || turn_bytes_ >= kTurnBytes) {
          co_await asio::post(slot_->loop->executor(), use_task);
          end_turn();
          if (slot_->closed) co_return;
        }
        head_deadline_ = std::chrono::steady_clock::now() + options_.timeouts.head;
        if (buffer_.size() == 0) {
          // Kept alive: the next request's first byte may take up to the idle time.
          budget_.set(0);
          slot_->loop->release_memory_after(std::exchange(peak_since_trim_, 0));
        }
      }
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
      // The limit is applied once the head is known, since it may depend on it.
      parser.body_limit(boost::none);

      if (error_code ec = co_await read_head(parser, !first)) {
        co_await answer_read_error(ec, nullptr, /*in_head=*/true);
        co_return;
      }
      const std::size_t head_bytes = parser.head_bytes();
      note_held(head_bytes + buffer_.size());
      const unsigned version = parser.version();
      const bool head_only = parser.head_only();
      const bool body_pending = !parser.is_done();
      if (options_.websocket.on_message && !body_pending && parser.request().header("upgrade")) {
        UpgradeRequest upgrade = to_upgrade_request(parser.request(), version);
        if (beast::websocket::is_upgrade(upgrade)) {
          // Frames the client sent right behind its upgrade request are already
          // in the buffer; the WebSocket session must see them first.
          co_await settle_ahead_read();
          closer.reset();  // the WebSocket session installs its own
          std::string leftover = beast::buffers_to_string(buffer_.data());
          slot_->loop->release_memory_after(std::exchange(peak_since_trim_, 0));
          error_code ignored;
          socket_.non_blocking(false, ignored);
          co_await serve_websocket(state_, slot_, std::move(socket_), std::move(upgrade), std::move(leftover));
          co_return;
        }
      }

      std::size_t limit = options_.max_body_bytes;
      RequestHandler own_handler;
      std::optional<std::size_t> answer_bound;
      if (options_.on_head || options_.on_head_async) {
        HeadDecision decision;
        if (options_.on_head_async) {
          std::optional<HeadDecision> decided = co_await decide(parser.request());
          if (!decided) co_return;  // stopped meanwhile
          decision = std::move(*decided);
        } else {
          try {
            decision = options_.on_head(parser.request());
          } catch (const std::exception& e) {
            decision.answer = handler_failed(options_, e.what());
          }
        }
        own_handler = std::move(decision.on_request);
        answer_bound = decision.answer_bytes;
        if (decision.answer && decision.answer->abandon) {
          close_socket(socket_);
          co_return;
        }
        if (decision.answer) {
          count_turn(head_bytes + answer_bytes(*decision.answer));
          const bool keep = !body_pending && parser.keeps_alive() && !decision.answer->close;
          const bool written = co_await write(std::move(*decision.answer), version, head_only, keep);
          if (!written) co_return;
          if (keep) continue;
          co_await linger();
          co_return;
        }
        if (decision.max_body_bytes) limit = *decision.max_body_bytes;
      }

      // No body may take the connection past its budget.
      const std::size_t room = budget_.limit() - std::min(budget_.limit(), head_bytes + buffer_.size());
      limit = std::min(limit, room);
      if (auto length = parser.content_length(); length && *length > limit) {
        if (options_.deliver_over_limit) {
          co_await deliver_over_limit(parser.take(), version, head_only, own_handler, answer_bound);
          co_return;
        }
        const bool written = co_await write(body_too_large(options_, parser.request()), version, head_only, false);
        if (written) {
          co_await linger();
        }
        co_return;
      }
      parser.body_limit(limit);
      parser.set_body_ceiling(std::min<std::uint64_t>(limit, parser.content_length().value_or(limit)));

      if (body_pending) {
        if (const std::string* expect = parser.request().header("expect");
            expect && vl::equals_ignoring_case(*expect, "100-continue")) {
          head_ = version >= 11 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 100 Continue\r\n\r\n";
          const bool sent = co_await send(socket_, deadline_, options_, head_, {});
          if (!sent) co_return;
        }
        const error_code read_ec = co_await read_body(parser, head_bytes, head_deadline_ - options_.timeouts.head);
        budget_.finished();
        if (error_code ec = read_ec) {
          if (ec == bhttp::error::body_limit && options_.deliver_over_limit) {
            co_await deliver_over_limit(parser.take(), version, head_only, own_handler, answer_bound);
            co_return;
          }
          co_await answer_read_error(ec, &parser.request(), /*in_head=*/false);
          co_return;
        }
      }
      const bool client_keeps = parser.keeps_alive();
      const std::size_t body_bytes = parser.request().body.size();
      // The body as note_held() counted it.
      const std::size_t body_held = parser.request().body.capacity();

      AnswerRoom reserved;
      RequestHold hold = budget_.new_hold();
      // Most requests start at once, and then cost no coroutine of their own.
      const std::size_t room_bytes = answer_room(parser.request(), answer_bound);
      Admission admission = Admission::started;
      if (budget_.start_answer(reserved, hold, room_bytes) != ByteBudget::Start::started) {
        admission = co_await admit(reserved, hold, room_bytes);
      }
      if (admission == Admission::gone) co_return;
      std::optional<Response> answer;
      if (admission == Admission::busy) {
        answer = busy_answer(options_, parser.request());
      } else {
        answer = co_await call_handler(parser.take(), hold, body_held, own_handler);
        // The body is freed before the answer's room is sized.
        budget_.returned(body_held);
        hold.free_body();
      }
      if (!answer) co_return;  // stopped while the handler ran
      if (answer->abandon) {
        close_socket(socket_);
        co_return;
      }
      const std::size_t answer_size = answer_bytes(*answer);
      note_held(head_bytes + buffer_.size(), answer_size);
      budget_.resize_answer(reserved, &hold, answer_size);
      count_turn(head_bytes + body_bytes + answer_size);
      const bool keep = client_keeps && !answer->close && !slot_->closed;
      const bool written = co_await write(std::move(*answer), version, head_only, keep);
      budget_.end_answer(reserved, &hold);
      if (!written) co_return;
      if (!keep) {
        co_await linger();
        co_return;
      }
    }
  }

 private:
  // Reads more bytes into the buffer. The socket is read only when the parser
  // needs more, so that no read is made that would find nothing.
  // `piece`: the most to read.
  Task<error_code> read_more(const RequestParser& parser, std::size_t piece = kReadSize) {
    if (buffer_.size() >= buffer_.max_size()) co_return bhttp::error::buffer_overflow;
    error_code ec;
    if (wait_->reading || wait_->read) {
      ec = co_await take_ahead_read();
    } else {
      const std::size_t size = std::min(piece, buffer_.max_size() - buffer_.size());
      auto [read_ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), use_task);
      // Even a read that found bytes at once completes through the loop's queue.
      end_turn();
      ec = read_ec;
      if (!ec) buffer_.commit(n);
    }
    if (ec == asio::error::eof)
      co_return parser.got_some() ? error_code(bhttp::error::partial_message) : error_code(bhttp::error::end_of_stream);
    co_return ec;
  }

  // Starts the read kept waiting while a request is answered. It sees a
  // client that leaves or sends more, and as the next request's read it costs
  // nothing more: a watch for readability would cost a call to re-arm the
  // socket's registration for each request. It reads apart from the buffer,
  // which the parser goes on consuming meanwhile, and no more than the buffer
  // has room for now.
  void start_ahead_read() {
    const std::size_t room = std::min(kAheadReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) return;
    if (!wait_->ahead) wait_->ahead = std::make_shared<std::array<char, kAheadReadSize>>();
    wait_->reading = true;
    socket_.async_read_some(
        asio::buffer(wait_->ahead->data(), room),
        [weak = std::weak_ptr<AnswerWait>(wait_), held = wait_->ahead](error_code ec, std::size_t n) {
          const auto wait = weak.lock();
          if (!wait) return;
          wait->reading = false;
          wait->read = AheadRead{ec, n};
          wait->signal.cancel();
        });
  }

  // Waits for the read kept waiting and takes its bytes into the buffer.
  Task<error_code> take_ahead_read() {
    AnswerWait& wait = *wait_;
    while (!wait.read && !slot_->closed) {
      wait.signal.expires_at(Timer::time_point::max());
      co_await wait.signal.async_wait(use_task);
    }
    if (!wait.read) co_return asio::error::operation_aborted;
    const AheadRead read = *std::exchange(wait.read, std::nullopt);
    if (read.ec) co_return read.ec;
    // The buffer only shrank since the read began, so the bytes fit.
    buffer_.commit(asio::buffer_copy(buffer_.prepare(read.bytes), asio::buffer(wait.ahead->data(), read.bytes)));
    co_return error_code();
  }

  // Ends the read kept waiting, if any, before the socket is read otherwise
  // or handed over; the bytes it took stay in the buffer.
  Task<> settle_ahead_read() {
    if (!wait_->reading && !wait_->read) co_return;
    error_code ignored;
    if (wait_->reading) socket_.cancel(ignored);
    co_await take_ahead_read();
  }

  // Closes after the answer as close_lingering does.
  Task<> linger() {
    co_await settle_ahead_read();
    co_await close_lingering(socket_, deadline_);
  }

  // Feeds the buffer to the parser; need_more when it has taken all of it.
  error_code parse(RequestParser& parser) {
    if (buffer_.size() == 0) return bhttp::error::need_more;
    error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    return ec;
  }

  // Reads until the request head is complete. `kept_alive`: the connection
  // is between requests, so the first byte may take up to the idle time.
  Task<error_code> read_head(RequestParser& parser, bool kept_alive) {
    for (;;) {
      error_code ec = parse(parser);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      const bool idle = kept_alive && !parser.got_some() && buffer_.size() == 0;
      if (idle) {
        deadline_.arm(options_.timeouts.idle);
      } else {
        deadline_.arm_at(head_deadline_);
      }
      // A head is always read, but once the floor's bound is reached in
      // pieces that leave the body behind it mostly unread: a read of the
      // full size would take up to that much of a body along.
      const std::size_t piece = budget_.reads_freely(kReadSize) ? kReadSize : kHeadPiece;
      ec = co_await read_more(parser, piece);
      deadline_.disarm();
      if (ec) {
        // A kept-alive connection that ends or times out between requests
        // simply closes.
        if (idle && (deadline_.expired() || ec == bhttp::error::end_of_stream)) co_return bhttp::error::end_of_stream;
        co_return ec;
      }
      if (idle) head_deadline_ = std::chrono::steady_clock::now() + options_.timeouts.head;
    }
  }

  // Reads the rest of the body. Each read has the pause deadline, and the
  // body as a whole its pace and the request's deadline (BodyPace).
  Task<error_code> read_body(RequestParser& parser, std::size_t head_bytes, Clock::time_point request_start) {
    BodyPace pace(options_.timeouts, request_start, Clock::now());
    for (;;) {
      error_code ec = parse(parser);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      note_held(head_bytes + buffer_.size() + parser.request().body.capacity());
      if (parser.is_done()) co_return error_code();
      if (!ec) continue;
      // A body of known length is read no further than its end: what a
      // small one may take is then small, which the floor's bound lets in
      // whatever the other connections hold.
      std::size_t piece = kReadSize;
      if (const auto rest = parser.content_length_remaining(); rest && *rest > 0) {
        piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, *rest));
      }
      std::string& body = parser.request().body;
      const auto more_for = [&] { return piece + storage_after(body, piece, parser.body_ceiling()) - body.capacity(); };
      std::size_t more = more_for();
      if (!budget_.may_read(more)) {
        // Held back, it keeps only the bytes it has: what the first read
        // brought along may sit in storage grown for a larger body, and
        // many held-back connections would each keep that spare room.
        body.shrink_to_fit();
        buffer_.shrink_to_fit();
        note_held(head_bytes + buffer_.size() + body.capacity());
        more = more_for();
      }
      const bool room = co_await wait_for_room(pace, more);
      if (!room) co_return asio::error::timed_out;
      deadline_.arm_at(std::min(Clock::now() + options_.timeouts.body, pace.deadline()));
      const std::size_t before = buffer_.size();
      ec = co_await read_more(parser, piece);
      deadline_.disarm();
      if (ec) co_return ec;
      pace.received(buffer_.size() - before);
    }
  }

  // Waits while the server's memory budget holds this connection back; its
  // body's pace stops meanwhile, the request's deadline does not. False when
  // that deadline passed or the connection is being closed.
  Task<bool> wait_for_room(BodyPace& pace, std::size_t more) {
    if (budget_.may_read(more)) co_return true;
    pace.pause(Clock::now());
    deadline_.arm_at(pace.deadline());
    Timer recheck(slot_->loop->executor());
    budget_.set_waiting(true);
    while (!budget_.may_read(more) && !deadline_.expired() && !slot_->closed) {
      recheck.expires_after(kRoomRecheck);
      co_await recheck.async_wait(use_task);
    }
    budget_.set_waiting(false);
    const bool expired = deadline_.expired();
    deadline_.disarm();
    pace.resume(Clock::now());
    co_return !expired && !slot_->closed;
  }

  Task<bool> write(Response answer, unsigned version, bool head_only, bool keep_alive) {
    co_return co_await write_answer(socket_, deadline_, options_, head_, std::move(answer), version, head_only,
                                    keep_alive);
  }

  // Hands on a request whose body is over its limit, without the body; the
  // rest of the body is left unread, so the connection ends after the answer.
  Task<> deliver_over_limit(Request request, unsigned version, bool head_only, const RequestHandler& own,
                            std::optional<std::size_t> bound) {
    request.body.clear();
    request.body_over_limit = true;
    AnswerRoom room;
    RequestHold hold = budget_.new_hold();
    const std::size_t room_bytes = answer_room(request, bound);
    Admission admission = Admission::started;
    if (budget_.start_answer(room, hold, room_bytes) != ByteBudget::Start::started) {
      admission = co_await admit(room, hold, room_bytes);
    }
    if (admission == Admission::gone) co_return;
    std::optional<Response> answer;
    if (admission == Admission::busy) {
      answer = busy_answer(options_, request);
    } else {
      answer = co_await call_handler(std::move(request), hold, 0, own);
    }
    if (!answer) co_return;
    budget_.resize_answer(room, &hold, answer_bytes(*answer));
    const bool written = co_await write(std::move(*answer), version, head_only, false);
    budget_.end_answer(room, &hold);
    if (written) co_await linger();
  }

  // The room the answer to `request` may need: the route's bound where it
  // has one.
  std::size_t answer_room(const Request& request, std::optional<std::size_t> bound) const {
    if (bound) return *bound;
    if (options_.answer_bytes) return options_.answer_bytes(request);
    return options_.answer_reserve_bytes;
  }

  enum class Admission {
    started,  // `room` is held for the answer
    busy,     // no room came within the admission time-out
    gone,     // the client reset the connection, or the server stops
  };

  // Holds room for the answer to a whole request in the server's queue, once
  // ByteBudget::start_answer found none at once. One request at a time is
  // served here, so a small answer always starts there. While it waits the
  // client is watched, so that a reset leaves the queue at once; a half-close
  // waits on, since the client may still read its answers.
  Task<Admission> admit(AnswerRoom& room, RequestHold& hold, std::size_t bytes) {
    AnswerWait& wait = *wait_;
    const std::uint64_t number = ++wait.request;
    MemoryCount::Ticket ticket =
        budget_.queue_answer(bytes, [loop = slot_->loop, weak = std::weak_ptr<AnswerWait>(wait_), number] {
          loop->post([weak, number] {
            const auto wait = weak.lock();
            if (wait && wait->request == number) wait->signal.cancel();
          });
        });
    const auto due = Clock::now() + options_.timeouts.admission;
    bool watching = true;
    for (;;) {
      if (ticket.claim()) {
        budget_.claimed(room, hold, bytes);
        break;
      }
      if (slot_->closed) co_return Admission::gone;
      if (Clock::now() >= due) co_return Admission::busy;
      if (watching) {
        const Watch watch = watch_client();
        if (watch == Watch::reset) co_return Admission::gone;
        watching = watch == Watch::going;
      }
      wait.signal.expires_at(due);
      co_await wait.signal.async_wait(use_task);
    }
    ++wait.request;
    co_return Admission::started;
  }

  // The head decision of Options::on_head_async; nothing once stopped.
  Task<std::optional<HeadDecision>> decide(const Request& head) {
    AnswerWait& wait = *wait_;
    const std::uint64_t number = ++wait.request;
    wait.decision.reset();
    decide_head(options_, slot_->loop, head, [weak = std::weak_ptr<AnswerWait>(wait_), number](HeadDecision d) {
      auto wait = weak.lock();
      if (!wait || wait->request != number) return;
      wait->decision = std::move(d);
      wait->signal.cancel();
    });
    bool watching = true;
    while (!wait.decision && !slot_->closed) {
      if (watching) {
        const Watch watch = watch_client();
        if (watch == Watch::reset) co_return std::nullopt;
        watching = watch == Watch::going;
      }
      wait.signal.expires_at(Timer::time_point::max());
      co_await wait.signal.async_wait(use_task);
    }
    co_return std::exchange(wait.decision, std::nullopt);
  }

  enum class Watch { going, stopped, reset };

  // While a decision or an answer is pending the socket is read on, so that a
  // client that resets the connection frees what it holds at once: no answer
  // can reach it. Bytes it sends ahead go to the buffer while that has room,
  // so a reset behind them is seen too. An end of stream only stops the watch
  // and is left for the next request's read, since a half-closed client may
  // still read its answer.
  Watch watch_client() {
    AnswerWait& wait = *wait_;
    if (wait.read) {
      const AheadRead read = *wait.read;
      if (read.ec == asio::error::eof || read.ec == asio::error::operation_aborted) return Watch::stopped;
      if (read.ec) return Watch::reset;
      wait.read.reset();
      buffer_.commit(asio::buffer_copy(buffer_.prepare(read.bytes), asio::buffer(wait.ahead->data(), read.bytes)));
      budget_.take(read.bytes);
    }
    if (!wait.reading) start_ahead_read();
    return wait.reading ? Watch::going : Watch::stopped;
  }

  // Hands `request` to its handler with `hold`, into which `lent` bytes of
  // this connection's (its body) go: they stay counted while the handler
  // holds them, even once the connection is gone. With the answer, `hold`
  // comes back.
  Task<std::optional<Response>> call_handler(Request request, RequestHold& hold, std::size_t lent,
                                             const RequestHandler& own = {}) {
    AnswerWait& wait = *wait_;
    const std::uint64_t number = ++wait.request;
    wait.answer.reset();
    budget_.lend(hold, lent);
    CallerHandles handles = caller_holding(std::move(hold));
    Responder respond(
        [loop = slot_->loop, weak = std::weak_ptr<AnswerWait>(wait_), number,
         carried = std::move(handles.hold)](Response answer) mutable {
          RequestHold held = std::move(*carried);
          // A handler that answers before it returns is on the loop already:
          // the answer is taken at once and written with no hand-off.
          if (loop->in_this_thread()) {
            AnswerWait::deliver(weak, number, std::move(answer), std::move(held));
            return;
          }
          loop->post([weak = std::move(weak), number, answer = std::move(answer), held = std::move(held)]() mutable {
            AnswerWait::deliver(weak, number, std::move(answer), std::move(held));
          });
        },
        options_.on_handler_failure, handles.caller);
    const std::shared_ptr<Caller> caller = std::move(handles.caller);
    dispatch_request(options_, std::move(request), std::move(respond), own);
    // The caller is marked gone when the client resets the connection: work
    // done only for its answer can stop. An end of stream is a half-close,
    // whose client may still read its answers.
    bool watching = true;
    while (!wait.answer && !slot_->closed) {
      if (watching) {
        const Watch watch = watch_client();
        if (watch == Watch::reset) {
          caller->mark_gone();
          co_return std::nullopt;
        }
        watching = watch == Watch::going;
      }
      wait.signal.expires_at(Timer::time_point::max());
      co_await wait.signal.async_wait(use_task);
    }
    // Later answers to this request find another number. A read still in
    // flight is left to be the next request's.
    ++wait.request;
    hold = std::move(wait.hold);
    co_return std::exchange(wait.answer, std::nullopt);
  }

  // Answers what can still be answered after a failed read, then closes.
  Task<> answer_read_error(const error_code& ec, const Request* head, bool in_head) {
    if (ec == bhttp::error::end_of_stream) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      socket_.close(ignored);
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
      close_socket(socket_);  // the connection itself failed
      co_return;
    }
    log::debug(kLogTarget, "unreadable request", {log::text("error", ec.message())});
    const bool written = co_await write(std::move(*answer), 11, false, false);
    if (written) co_await linger();
  }

  void count_turn(std::size_t bytes) {
    ++turn_requests_;
    turn_bytes_ += bytes;
  }
  void end_turn() {
    turn_requests_ = 0;
    turn_bytes_ = 0;
  }

  // `answer`: the answer's bytes beside them, held as its room.
  void note_held(std::size_t bytes, std::size_t answer = 0) {
    budget_.set(bytes);
    peak_since_trim_ = std::max(peak_since_trim_, bytes + answer);
  }

  // Room in the read buffer beyond the largest head, for body bytes read
  // together with it.
  static constexpr std::size_t kBufferSlack = 64 * 1024;

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const Options& options_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::string head_;  // the answer head being written, kept for the next
  ByteBudget budget_;
  Deadline deadline_;
  std::shared_ptr<AnswerWait> wait_;
  std::chrono::steady_clock::time_point head_deadline_;
  std::size_t peak_since_trim_ = 0;
  // Requests answered, and their bytes, since the loop last ran other work.
  std::size_t turn_requests_ = 0;
  std::size_t turn_bytes_ = 0;
};

}  // namespace

Task<> serve_http1(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                   std::string initial, std::chrono::steady_clock::time_point head_deadline) {
  Http1Session session(std::move(state), std::move(slot), std::move(socket), initial, head_deadline);
  // The session has its own copy; this frame lives as long as the connection.
  std::string().swap(initial);
  co_await session.run();
}

Task<> refuse_connection(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  CloserScope closer(*slot, [&socket] { close_socket(socket); });
  Deadline deadline(slot->loop->executor(), [&socket] { close_socket(socket); });
  std::string head;
  // Answered before any request is read: the client gets it whatever it sends.
  const bool written = co_await write_answer(socket, deadline, state->options, head,
                                             state->options.over_connection_limit, 11, false, false);
  if (written) {
    co_await close_lingering(socket, deadline);
  }
}

}  // namespace vl::http::detail
