// An HTTP server for both programs: HTTP/1.1 with keep-alive, HTTP/2 over
// cleartext for clients that open with the HTTP/2 preface, and WebSocket on the
// same port. The listener runs as a task on an io_context its caller owns and
// runs; connections are served by event loops the server owns, one thread each,
// every connection on one loop for its whole life.
//
// This header pulls in no Boost: the io_context is only declared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "common/http/reply.h"
#include "common/result.h"

namespace boost::asio {
class io_context;
}

namespace vl::http {

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;
// One request and one answer of the largest size, their heads and room for
// HTTP/2's headers and flow-control window.
inline constexpr std::size_t kDefaultConnectionBudget = 2 * kDefaultBodyLimit + 2 * 1024 * 1024;
inline constexpr std::size_t kDefaultMemoryBudget = 256 * 1024 * 1024;
// A connection holding less than this always reads, whatever the server holds.
inline constexpr std::size_t kAlwaysReadBytes = 64 * 1024;

// Answers a request. Dropped without answering, it gives
// Options::on_handler_failure.
using Responder = Reply<Response>;
// Called for every complete request, on the thread of the connection's loop,
// which serves other connections too: work that takes long belongs on a pool.
// It may answer at once (written then on the same thread, with no hand-off) or
// later from any thread; a connection waits for the answer before reading its
// next HTTP/1.1 request, while HTTP/2 streams are answered in any order.
using RequestHandler = std::function<void(Request request, Responder respond)>;
// Adapts a handler that answers before it returns.
RequestHandler sync_handler(std::function<Response(const Request&)> handler);

// What to do with a request whose head has arrived but whose body is unread.
struct HeadDecision {
  // Answer with this at once; the body is never read (over HTTP/1.1 the
  // connection then closes if a body was on its way).
  std::optional<Response> answer;
  // This request's own body limit instead of Options::max_body_bytes.
  std::optional<std::size_t> max_body_bytes;
  // This request's own handler instead of Options::on_request: for what the
  // head's checks found.
  RequestHandler on_request;
  // The most its answer can take, when the route knows: instead of
  // Options::answer_bytes.
  std::optional<std::size_t> answer_bytes;
};
// `head` has an empty body.
using HeadHandler = std::function<HeadDecision(const Request& head)>;
// Decides later, from any thread; nothing of the body is read until then
// (over HTTP/2 no window beyond the stream's first is given back). `head` is
// valid only during the call. Dropped undecided, it gives
// Options::on_handler_failure as the answer. Its caller() is null.
using HeadReply = Reply<HeadDecision>;
using AsyncHeadHandler = std::function<void(const Request& head, HeadReply decide)>;

// Answers one WebSocket message: a text to send back, or nothing. Dropped
// without answering, it sends nothing.
using MessageReply = Reply<std::optional<std::string>>;
using MessageHandler = std::function<void(std::string message, MessageReply reply)>;

struct WebSocketOptions {
  // Empty: upgrade requests reach Options::on_request like any other request.
  MessageHandler on_message;
  std::size_t max_message_bytes = kDefaultBodyLimit;
  // Messages being answered plus answers waiting to be written. At the bound
  // the connection stops reading until an answer has gone out.
  std::size_t max_pending_messages = 1024;
  // For a message over max_message_bytes, which is skipped unread: the text to
  // send instead (the connection stays open), or nothing. Empty: the
  // connection closes with status 1009 (message too big).
  std::function<std::optional<std::string>()> on_message_too_big;
  // A connection that sends nothing for this long is closed with a close frame
  // (1001, going away). The server itself sends no pings.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // The most the answer to `message` can take, as Options::answer_bytes.
  std::function<std::size_t(std::string_view message)> answer_bytes;
  // The text that answers a message whose answer found no room within
  // Timeouts::admission (the connection stays open), or nothing. Empty: no
  // answer.
  std::function<std::optional<std::string>(std::string_view message)> on_busy;
};

// How long the server waits for a client. Each wait that passes ends the
// connection; a request that was under way gets 408 first where an answer can
// still be written.
struct Timeouts {
  // From the connection's first byte (or the end of the previous request) to
  // the end of the request head, the first read that tells HTTP/1.1 from
  // HTTP/2 included. Whole, not per read: a head sent a byte at a time fails.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // The longest pause while a request body is arriving.
  std::chrono::milliseconds body = std::chrono::seconds(30);
  // A body must also keep an average pace: it is due by the end of its head
  // plus `body_grace` plus one second for every `body_min_rate` bytes that
  // have come, so that one sent a byte at a time, each just inside the pause
  // limit, still ends. Time the server itself does not read (its memory
  // budget, its HTTP/2 window) is not counted. 0: no pace asked.
  std::chrono::milliseconds body_grace = std::chrono::seconds(20);
  std::size_t body_min_rate = 500;  // bytes per second
  // From a request's first byte to the last byte of its body, whatever the
  // pace (over HTTP/2, per stream, from its HEADERS frame).
  std::chrono::milliseconds request = std::chrono::minutes(10);
  // An HTTP/1.1 connection kept alive between requests, or an HTTP/2
  // connection with no open stream (closed with GOAWAY).
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // The longest time an answer waits for the client to take its next bytes.
  std::chrono::milliseconds write = std::chrono::seconds(30);
  // The longest a whole request or message waits for its answer's room in
  // the memory budget before it is answered Options::on_busy instead.
  std::chrono::milliseconds admission = std::chrono::seconds(30);
};

struct Options {
  // A literal IPv4 or IPv6 address; names are not looked up here.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port, see Server::port()
  // Event loops serving connections, each on a thread of its own. 0: one per
  // processor core the process may run on.
  unsigned io_threads = 0;

  RequestHandler on_request;       // required
  HeadHandler on_head;             // optional
  AsyncHeadHandler on_head_async;  // optional; when set, on_head is not called
  // The answer for a request whose handler throws (its text then goes to
  // standard error) or drops its responder unanswered. no_answer() ends the
  // connection instead; either way the server keeps serving.
  Response on_handler_failure = make_response(500, "text/plain; charset=utf-8", "Internal Server Error");

  std::size_t max_body_bytes = kDefaultBodyLimit;
  std::size_t max_header_bytes = 16 * 1024;
  // The answer to a body over its limit. Empty: 413 with a short plain text.
  std::function<Response(const Request& head)> on_body_too_large;
  // A body over its limit reaches on_request after all, without its body and
  // with Request::body_over_limit set, instead of being answered with
  // on_body_too_large: for services whose checks (such as access layers) must
  // answer before the limit does. The rest of the body is dropped unread, and
  // an HTTP/1.1 connection closes after the answer.
  bool deliver_over_limit = false;

  // The answer to a request that found no room for its answer within
  // Timeouts::admission; the connection goes on. Empty: 503 with a short
  // plain text and Retry-After: 5.
  std::function<Response(const Request& request)> on_busy;

  // Connections beyond this many get `over_connection_limit`, written as an
  // HTTP/1.1 answer before any request is read, and are closed.
  std::size_t max_connections = 100;
  Response over_connection_limit = make_response(429, "text/plain", "Too many connections");

  // HTTP/2 streams one connection may have open at once.
  std::uint32_t max_concurrent_streams = 100;

  // The bytes one connection may hold at once: its request heads (chunk
  // framing and trailers included), bodies being read, requests being
  // answered, answers waiting to be sent and queued WebSocket messages. Over
  // it, the connection stops reading until its answers have gone out, or is
  // refused with 400, 413, 431 or GOAWAY. At least two bodies of the largest
  // size plus their heads, so that no allowed call is refused.
  std::size_t max_connection_bytes = kDefaultConnectionBudget;
  // Held back for each request or WebSocket message being answered, since
  // its answer's size is not known before it comes, unless a bound is known
  // (answer_bytes, HeadDecision::answer_bytes): from its start until the
  // answer is written, the room shrinking (or growing) to the answer's size
  // once it is made.
  std::size_t answer_reserve_bytes = kDefaultBodyLimit;
  // The most the answer to a whole request can take, where the service can
  // tell from the request; empty: answer_reserve_bytes.
  std::function<std::size_t(const Request& request)> answer_bytes;
  // The bytes all connections of the server hold together (each program
  // runs one server), by the same count as max_connection_bytes, the room
  // held for answers included. A connection reads on only while it holds less
  // than the room left, so that the ones holding most stop first; one holding
  // under kAlwaysReadBytes always reads, so that small calls are served. A
  // request starts only when its answer's room fits in what is left, or no
  // other answer holds room; it waits meanwhile in one server-wide queue, in
  // arrival order, at most Timeouts::admission (then on_busy). A request whose
  // room is at most kAlwaysReadBytes never queues: it starts while its
  // connection's such answers hold under kAlwaysReadBytes together. At least
  // twice max_connection_bytes, so that any one connection can fill its own.
  std::size_t memory_budget_bytes = kDefaultMemoryBudget;

  Timeouts timeouts;

  // Added to every answer, the server's own included, unless the answer
  // already has a header of that name.
  std::vector<Header> extra_headers;

  WebSocketOptions websocket;
};

namespace detail {
struct ServerState;
}

// The processor cores this process may run on (its affinity mask), at least one.
unsigned usable_cores();

class Server {
 public:
  // Binds and listens at once, then accepts as a task on `io` (which the caller
  // runs) and serves on the server's own loops. Fails with the system's text
  // when the address does not parse or cannot be bound.
  static Result<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io, Options options);

  // Stops, like stop(), ends the loops' threads and drops the connections
  // still open. Destroy the server before `io`, and not on one of its own
  // loops' threads (from a request handler, say). Handlers already called may
  // still answer afterwards: their answers are then dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;
  // Connections being served now (not those refused over the limit).
  std::size_t active_connections() const;
  // The most bytes any one connection has held at once, by the server's own
  // count (see Options::max_connection_bytes), since the start.
  std::size_t peak_connection_bytes() const;
  // The bytes all connections hold now, and the most they held at once, by
  // the count of Options::memory_budget_bytes.
  std::size_t held_bytes() const;
  std::size_t peak_held_bytes() const;
  // The part of held_bytes() granted to answers larger than kAlwaysReadBytes,
  // the requests waiting for such room, and the connections registered (for
  // stop()) now: what tests and benches watch to see the budget settle.
  std::size_t admitted_bytes() const;
  std::size_t queued_answers() const;
  // The room the first of those waits for (0: none waits), so that a watcher
  // can tell a waiter that cannot fit from one that was not woken.
  std::size_t queue_head_bytes() const;
  std::size_t registered_connections() const;
  // Closes the listener and every connection. Safe from any thread; repeatable.
  void stop();
  // The number of event loops serving connections.
  std::size_t io_threads() const;

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace vl::http
