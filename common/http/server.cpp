// The listener, the connection registry and the choice between HTTP/1.1 and
// HTTP/2 for each accepted connection.
#include "common/http/server.h"
#include "common/http/this_loop.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fatal.h"
#include "common/http/detail/server_state.h"
#include "common/log.h"
#include "common/spawn.h"

namespace vl::http {

namespace detail {
namespace {

// Every HTTP/2 connection without TLS opens with exactly these bytes.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Connections taken per wake of the listener before it lets other work run.
constexpr int kAcceptBurst = 64;

// Errors that concern only the one connection being accepted.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// Registers the connection for stop() on its own loop, and releases it and
// its place in the count when the connection ends.
class Registration {
 public:
  Registration(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
               std::atomic<std::size_t>& counter)
      : state_(std::move(state)), slot_(std::move(slot)), counter_(counter) {
    id_ = state_->add(slot_);
  }
  ~Registration() {
    state_->remove(id_);
    counter_.fetch_sub(1);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::atomic<std::size_t>& counter_;
  std::uint64_t id_ = 0;
};

Task<> serve_connection(std::shared_ptr<ServerState> state, std::shared_ptr<Loop> loop, Socket socket) {
  auto slot = std::make_shared<ConnectionSlot>(std::move(loop));
  Registration registration(state, slot, state->active);
  // A failure ends this connection only; vl::spawn writes its text.
  // Read until the bytes either are the HTTP/2 preface or cannot become it.
  // This read is part of the first request head and shares its deadline.
  const auto head_deadline = std::chrono::steady_clock::now() + state->options.timeouts.head;
  std::string initial;
  {
    CloserScope closer(*slot, [&socket] { close_socket(socket); });
    Deadline deadline(slot->loop->executor(), [&socket] { close_socket(socket); });
    deadline.arm_at(head_deadline);
    char buf[4096];
    while (initial.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(initial)) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_task);
      if (ec) co_return;
      initial.append(buf, n);
    }
  }
  if (std::string_view(initial).starts_with(kHttp2Preface)) {
    co_await serve_http2(state, slot, std::move(socket), std::move(initial));
  } else {
    co_await serve_http1(state, slot, std::move(socket), std::move(initial), head_deadline);
  }
}

Task<> refuse(std::shared_ptr<ServerState> state, std::shared_ptr<Loop> loop, Socket socket) {
  auto slot = std::make_shared<ConnectionSlot>(std::move(loop));
  Registration registration(state, slot, state->refusing);
  co_await refuse_connection(state, slot, std::move(socket));
}

enum class Taken { connection, none_waiting, torn_down, failed };

// Accepts one waiting connection straight onto the next loop and starts
// serving it there. The listener waits for readiness and then accepts without
// blocking, so that no accept waits on a loop the server may tear down.
Taken take_connection(const std::shared_ptr<ServerState>& state, boost::system::error_code& ec) {
  const Options& options = state->options;
  const std::shared_ptr<Loop>& loop = state->loops[state->next_loop];
  bool accepted = false;
  const bool alive = loop->with_context([&](asio::io_context& io) {
    Socket socket(io);
    state->acceptor.accept(socket, ec);
    if (ec) return;
    accepted = true;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state->active.load() >= options.max_connections) {
      // Telling a flood "too many" would itself hold descriptors: past a bound,
      // just close.
      if (state->refusing.load() >= options.max_connections) {
        close_socket(socket);
        return;
      }
      state->refusing.fetch_add(1);
      vl::spawn(io, refuse(state, loop, std::move(socket)), vl::TaskKind::connection, "refused connection");
      return;
    }
    state->active.fetch_add(1);
    vl::spawn(io, serve_connection(state, loop, std::move(socket)), vl::TaskKind::connection, "connection");
  });
  if (!alive) return Taken::torn_down;
  if (accepted) {
    state->next_loop = (state->next_loop + 1) % state->loops.size();
    return Taken::connection;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Taken::none_waiting;
  return Taken::failed;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state) {
  using asio::as_tuple;
  using asio::use_awaitable;
  for (;;) {
    auto [ec] = co_await state->acceptor.async_wait(tcp::acceptor::wait_read, as_tuple(use_awaitable));
    if (ec) {
      if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      log::error(kLogTarget, "accept error: " + ec.message());
      continue;
    }
    for (int i = 0; i < kAcceptBurst; ++i) {
      const Taken taken = take_connection(state, ec);
      if (taken == Taken::connection) continue;
      if (taken == Taken::torn_down || !state->acceptor.is_open()) co_return;
      if (taken == Taken::none_waiting || is_connection_error(ec)) break;
      // Running out of descriptors, say: wait, and let connections end meanwhile.
      log::error(kLogTarget, "accept error: " + ec.message());
      asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(as_tuple(use_awaitable));
      break;
    }
  }
}

}  // namespace

ServerState::ServerState(asio::io_context& io_context, Options opts)
    : options(std::move(opts)), acceptor(asio::make_strand(io_context)) {
  const unsigned count = options.io_threads > 0 ? options.io_threads : usable_cores();
  loops.reserve(count);
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_shared<Loop>());
}

thread_local const Loop* Loop::current_ = nullptr;

asio::io_context* Loop::current_context() { return current_ ? current_->io_.get() : nullptr; }

void Loop::start() {
  thread_ = std::thread([this] {
    current_ = this;
    // A failure that escapes a handler ends that handler only.
    for (;;) {
      try {
        io_->run();
        return;
      } catch (const std::exception& e) {
        write_error_line(std::string("event loop: ") + e.what());
      } catch (...) {
        write_error_line("event loop: a task failed");
      }
    }
  });
}

void Loop::release_memory_after(std::size_t peak) {
  // Many holders ending add up to a peak worth trimming after, too; the
  // small change of ordinary calls does not.
  if (peak >= kAlwaysReadBytes) trim_owed_ += peak;
  // Sessions destroyed with the io_context: no timer may be made on it now.
  if (torn_down_) {
    vl::release_memory_after(std::exchange(trim_owed_, 0));
    return;
  }
  if (trim_owed_ < vl::kWorthTrimmingBytes || trim_retry_armed_) return;
  if (vl::release_memory_after(trim_owed_)) {
    trim_owed_ = 0;
    return;
  }
  if (!trim_retry_) trim_retry_ = std::make_unique<Timer>(executor_);
  trim_retry_armed_ = true;
  trim_retry_->expires_after(std::chrono::milliseconds(1100));
  trim_retry_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    trim_retry_armed_ = false;
    release_memory_after(0);
  });
}

void Loop::tear_down() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  if (thread_.joinable()) thread_.join();
  torn_down_ = true;
  trim_retry_.reset();
  std::unique_ptr<asio::io_context> doomed;
  {
    std::lock_guard lock(guard_);
    doomed = std::move(io_);
  }
  // Outside the lock: the tasks it destroys may drop answer channels, whose
  // fallbacks post here.
  doomed.reset();
}

std::uint64_t ServerState::add(const std::shared_ptr<ConnectionSlot>& slot) {
  std::lock_guard lock(mutex);
  // Called on the slot's loop, so `closed` may be set here.
  if (stopped) slot->closed = true;
  const std::uint64_t id = next_id++;
  connections.emplace(id, slot);
  return id;
}

void ServerState::remove(std::uint64_t id) {
  std::lock_guard lock(mutex);
  connections.erase(id);
}

bool ServerState::is_stopped() {
  std::lock_guard lock(mutex);
  return stopped;
}

void add_extra_headers(const Options& options, Response& response) {
  for (const Header& h : options.extra_headers) {
    if (!response.header(h.name)) response.headers.push_back(h);
  }
}

Response body_too_large(const Options& options, const Request& head) {
  if (options.on_body_too_large) return options.on_body_too_large(head);
  return make_response(413, "text/plain; charset=utf-8", "Request body is too large");
}

Response busy_answer(const Options& options, const Request& request) {
  Response answer = make_response(503, "text/plain; charset=utf-8", "Server is busy, try again later");
  if (options.on_busy) {
    try {
      answer = options.on_busy(request);
    } catch (const std::exception& e) {
      log::debug(kLogTarget, "busy-answer handler failed", {log::text("error", e.what())});
    }
  }
  if (!answer.header("retry-after")) answer.headers.push_back({"Retry-After", "5"});
  return answer;
}

bool is_writable_header(const Header& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name) {
    const bool token =
        std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  for (unsigned char c : header.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_connection_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"content-length",   "transfer-encoding", "connection", "keep-alive",
                                                "proxy-connection", "upgrade",           "te"};
  for (std::string_view n : kNames) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

Response handler_failed(const Options& options, std::string_view what) {
  write_error_line("request handler failed: " + std::string(what));
  return options.on_handler_failure;
}

void dispatch_request(const Options& options, Request request, Responder respond, const RequestHandler& own) {
  try {
    (own ? own : options.on_request)(std::move(request), respond);
  } catch (const std::exception& e) {
    respond(handler_failed(options, e.what()));
  } catch (...) {
    respond(handler_failed(options, "unknown failure"));
  }
}

void decide_head(const Options& options, const std::shared_ptr<Loop>& loop, const Request& head,
                 std::function<void(HeadDecision)> decided) {
  HeadDecision if_dropped;
  if_dropped.answer = options.on_handler_failure;
  HeadReply decide(
      [loop, decided = std::move(decided)](HeadDecision decision) {
        auto deliver = [decided, decision = std::move(decision)]() mutable { decided(std::move(decision)); };
        run_on(*loop, std::move(deliver));
      },
      std::move(if_dropped), /*caller=*/nullptr);
  try {
    options.on_head_async(head, decide);
  } catch (const std::exception& e) {
    HeadDecision failed;
    failed.answer = handler_failed(options, e.what());
    decide(std::move(failed));
  }
}

}  // namespace detail

RequestHandler sync_handler(std::function<Response(const Request&)> handler) {
  return [handler = std::move(handler)](Request request, Responder respond) { respond(handler(request)); };
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<Server>, std::string> Server::start(boost::asio::io_context& io, Options options) {
  namespace asio = boost::asio;
  using detail::tcp;
  if (!options.on_request) return Err(std::string("no request handler given"));
  if (options.max_connections == 0) return Err(std::string("the connection limit must be at least 1"));
  if (options.max_connection_bytes < options.max_header_bytes + options.max_body_bytes) {
    return Err(std::string("the connection budget must hold a request head and body of the largest size"));
  }
  if (options.memory_budget_bytes / 2 < options.max_connection_bytes) {
    return Err(std::string("the memory budget must be at least twice the connection budget"));
  }

  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.address, ec);
  if (ec) return Err(ec.message());

  auto state = std::make_shared<detail::ServerState>(io, std::move(options));
  tcp::acceptor& acceptor = state->acceptor;
  // Accepted sockets are taken without blocking once the listener is ready.
  const tcp::endpoint endpoint(address, state->options.port);
  if (acceptor.open(endpoint.protocol(), ec)) return Err(ec.message());
  // Lets a restarted server take its port back while old connections linger.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return Err(ec.message());
  if (acceptor.bind(endpoint, ec)) return Err(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return Err(ec.message());
  if (acceptor.non_blocking(true, ec)) return Err(ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return Err(ec.message());
  state->port = bound.port();
  state->address = bound.address().to_string();

  for (const auto& loop : state->loops) loop->start();
  // Owned from here, so that the loops end with the server whatever happens next.
  std::unique_ptr<Server> server(new Server(state));
  vl::spawn(acceptor.get_executor(), detail::accept_loop(state), vl::TaskKind::essential, "HTTP listener");
  return server;
}

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
  // The loops' tasks hold the server's state: destroying them breaks the cycle.
  for (const auto& loop : state_->loops) loop->tear_down();
}

std::size_t Server::io_threads() const { return state_->loops.size(); }

std::uint16_t Server::port() const { return state_->port; }

const std::string& Server::address() const { return state_->address; }

std::size_t Server::active_connections() const { return state_->active.load(); }

std::size_t Server::peak_connection_bytes() const { return state_->peak_connection_bytes.load(); }

std::size_t Server::held_bytes() const { return state_->count->held(); }

std::size_t Server::peak_held_bytes() const { return state_->count->peak(); }

std::size_t Server::admitted_bytes() const { return state_->count->admitted(); }

std::size_t Server::queued_answers() const { return state_->count->queued(); }

std::size_t Server::queue_head_bytes() const { return state_->count->head_room(); }

std::size_t Server::registered_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

void Server::stop() {
  namespace asio = boost::asio;
  std::vector<std::shared_ptr<detail::ConnectionSlot>> slots;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const auto& [id, slot] : state_->connections) slots.push_back(slot);
  }
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  // Posted even from the loop's own thread: the session may be in the
  // middle of the call that stops the server.
  for (auto& slot : slots) {
    slot->loop->post([slot] {
      slot->closed = true;
      if (slot->close) slot->close();
    });
  }
}

boost::asio::io_context* this_loop() { return detail::Loop::current_context(); }

}  // namespace vl::http
