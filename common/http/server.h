// An HTTP server for both programs: HTTP/1.1 with keep-alive, HTTP/2 over
// cleartext for clients that open with the HTTP/2 preface, and WebSocket on the
// same port. It runs as tasks on an io_context its caller owns and runs.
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
#include <vector>

#include "common/http/message.h"
#include "common/http/reply.h"
#include "common/result.h"

namespace boost::asio {
class io_context;
}

namespace vl::http {

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;

// Answers a request. Dropped without answering, it gives
// Options::on_handler_failure.
using Responder = Reply<Response>;
// Called for every complete request, on a server thread. It may answer at once
// or later from any thread; a connection waits for the answer before reading its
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
};
// `head` has an empty body.
using HeadHandler = std::function<HeadDecision(const Request& head)>;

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
};

struct Options {
  // A literal IPv4 or IPv6 address; names are not looked up here.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port, see Server::port()

  RequestHandler on_request;  // required
  HeadHandler on_head;        // optional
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

  // Connections beyond this many get `over_connection_limit`, written as an
  // HTTP/1.1 answer before any request is read, and are closed.
  std::size_t max_connections = 100;
  Response over_connection_limit = make_response(429, "text/plain", "Too many connections");

  // HTTP/2 streams one connection may have open at once.
  std::uint32_t max_concurrent_streams = 100;

  // Added to every answer, the server's own included, unless the answer
  // already has a header of that name.
  std::vector<Header> extra_headers;

  WebSocketOptions websocket;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Binds and listens at once, then serves as tasks on `io` (which the caller
  // runs). Fails with the system's text when the address does not parse or
  // cannot be bound.
  static Result<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io, Options options);

  // Stops, like stop(). Destroy the server before its io_context. Handlers
  // already called may still answer afterwards, and what they capture must
  // outlive the io_context's work.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;
  // Connections being served now (not those refused over the limit).
  std::size_t active_connections() const;
  // Closes the listener and every connection. Safe from any thread; repeatable.
  void stop();

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace vl::http
