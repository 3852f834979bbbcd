// What the server's translation units share: the server-wide state, the
// per-connection record that lets stop() reach every socket, and the entry
// points of the protocol sessions. Only the server's own .cpp files include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/http/server.h"

namespace vl::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr std::string_view kLogTarget = "vl_http";

// One accepted connection as stop() sees it. `close` belongs to whichever
// session owns the socket at the moment; it is set, called and cleared only on
// `strand`, so a session handing its socket to another needs no lock.
struct ConnectionSlot {
  explicit ConnectionSlot(Strand s) : strand(std::move(s)) {}
  Strand strand;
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
  ServerState(asio::io_context& io_context, Options opts)
      : io(io_context), options(std::move(opts)), acceptor(asio::make_strand(io_context)) {}

  asio::io_context& io;
  const Options options;
  tcp::acceptor acceptor;
  std::string address;
  std::uint16_t port = 0;

  std::atomic<std::size_t> active{0};    // connections being served
  std::atomic<std::size_t> refusing{0};  // connections being told "over the limit"

  std::mutex mutex;  // guards what follows
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnectionSlot>> connections;

  // Registers a connection for stop(); the returned id releases it.
  std::uint64_t add(const std::shared_ptr<ConnectionSlot>& slot);
  void remove(std::uint64_t id);
  bool is_stopped();
};

// The extra headers the options ask for, added where the answer lacks them.
void add_extra_headers(const Options& options, Response& response);
// The answer to a body over its limit.
Response body_too_large(const Options& options, const Request& head);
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
void dispatch_request(const Options& options, Request request, Responder respond);

// The sessions. Each owns the socket from then on and returns when the
// connection is done; `initial` holds bytes already read from it.
asio::awaitable<void> serve_http1(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                  tcp::socket socket, std::string initial);
asio::awaitable<void> serve_http2(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                  tcp::socket socket, std::string initial);
// Writes the over-the-limit answer and closes.
asio::awaitable<void> refuse_connection(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                        tcp::socket socket);

}  // namespace vl::http::detail
