#include "client/loop_client.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vl_api {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A loop makes only a few node calls at once: more idle connections than
// this would only hold places under the node's own connection cap.
constexpr std::size_t kIdlePerNode = 4;
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

// A T that one loop keeps for itself: a service of the loop's io_context, so
// that the T ends with the loop, and sockets in it before the loop's reactor.
template <typename T>
class LoopLocal : public asio::execution_context::service {
 public:
  using key_type = LoopLocal;
  static inline asio::execution_context::id id;

  explicit LoopLocal(asio::execution_context& context) : asio::execution_context::service(context) {}

  T value;

 private:
  void shutdown() override { value = T(); }
};

template <typename T>
T& loop_local(asio::io_context& loop) {
  return asio::use_service<LoopLocal<T>>(static_cast<asio::execution_context&>(loop)).value;
}

// One loop's idle kept-alive connections, by node.
class IdleConnections {
 public:
  std::optional<tcp::socket> take(const tcp::endpoint& node) {
    const auto at = idle_.find(node);
    if (at == idle_.end() || at->second.empty()) return std::nullopt;
    std::optional<tcp::socket> socket(std::move(at->second.back()));
    at->second.pop_back();
    return socket;
  }

  void give_back(const tcp::endpoint& node, tcp::socket socket) {
    auto& sockets = idle_[node];
    if (sockets.size() < kIdlePerNode) sockets.push_back(std::move(socket));
  }

 private:
  std::map<tcp::endpoint, std::vector<tcp::socket>> idle_;
};

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// no_proxy as libcurl reads it (the lower-case name first, the other only
// when it is unset), in the part that matters for a literal address: "*", or
// the address itself among the comma-separated entries.
bool exempt_from_proxy(std::string_view host) {
  const char* value = std::getenv("no_proxy");
  if (!value) value = std::getenv("NO_PROXY");
  if (!value) return false;
  std::string_view list(value);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*" || entry == host) return true;
  }
  return false;
}

class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(asio::io_context& loop, tcp::endpoint node, std::string request, HttpDone done, HttpClientOptions options)
      : loop_(loop),
        node_(node),
        request_(std::move(request)),
        done_(std::move(done)),
        options_(options),
        socket_(loop),
        deadline_(loop),
        connect_deadline_(loop) {}

  void start() {
    if (over_) return;
    deadline_.expires_at(started_ + options_.request_timeout);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->expire();
    });
    if (auto idle = loop_local<IdleConnections>(loop_).take(node_)) {
      socket_ = std::move(*idle);
      reused_ = true;
      send();
    } else {
      connect();
    }
  }

  // The caller left: the connection closes, and `done` goes unrun.
  void abandon() {
    if (over_) return;
    over_ = true;
    done_ = nullptr;
    stop_io();
  }

  bool on_its_loop() const { return loop_.get_executor().running_in_this_thread(); }

 private:
  void connect() {
    reused_ = false;
    error_code ignored;
    socket_.close(ignored);
    connect_deadline_.expires_after(options_.connect_timeout);
    connect_deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->over_ || self->connected_) return;
      self->connect_expired_ = true;
      error_code ignored_too;
      self->socket_.close(ignored_too);
    });
    socket_.async_connect(node_, [self = shared_from_this()](error_code ec) {
      self->connect_deadline_.cancel();
      if (self->over_) return;
      if (ec) {
        if (self->expired_ || self->connect_expired_) return self->fail_timed_out(HttpFailure::Stage::Send);
        return self->fail(HttpFailure::Stage::Send,
                          fmt::format("Failed to connect to {} port {}: {}", self->node_.address().to_string(),
                                      self->node_.port(), ec.message()));
      }
      self->connected_ = true;
      error_code ignored_too;
      self->socket_.set_option(tcp::no_delay(true), ignored_too);
      self->send();
    });
  }

  void send() {
    asio::async_write(socket_, asio::buffer(request_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->over_) return;
      if (ec) return self->failed_before_answer(ec, "Send failure");
      self->read_head();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kMaxAnswerHead);
    parser_->body_limit(options_.max_answer_bytes);
    buffer_.clear();
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->over_) return;
      // A Content-Length over the budget is refused with the head.
      if (ec == bhttp::error::body_limit) return self->fail_over_budget();
      if (ec) return self->failed_before_answer(ec, "Recv failure");
      self->read_body();
    });
  }

  void read_body() {
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->over_) return;
      if (self->expired_) return self->fail_timed_out(HttpFailure::Stage::Read);
      if (ec == bhttp::error::body_limit) return self->fail_over_budget();
      if (ec) return self->fail(HttpFailure::Stage::Read, fmt::format("Recv failure: {}", ec.message()));
      self->answered();
    });
  }

  void fail_over_budget() {
    fail(HttpFailure::Stage::Read, fmt::format("answer longer than {} bytes", options_.max_answer_bytes));
  }

  // Nothing of an answer came. A kept-alive connection may have been closed
  // by the node while it lay idle, before this call was sent on it: that is
  // no answer from the node, so the call goes once more on a new connection.
  void failed_before_answer(error_code ec, std::string_view what) {
    if (expired_) return fail_timed_out(HttpFailure::Stage::Send);
    const bool closed_by_peer = ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
                                ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    if (reused_ && !retried_ && closed_by_peer && buffer_.size() == 0) {
      retried_ = true;
      return connect();
    }
    if (closed_by_peer) return fail(HttpFailure::Stage::Send, "Empty reply from server");
    fail(HttpFailure::Stage::Send, fmt::format("{}: {}", what, ec.message()));
  }

  void answered() {
    auto& answer = parser_->get();
    HttpAnswer outcome{static_cast<long>(answer.result_int()), std::move(answer.body())};
    // Kept for the next call only when nothing is left over and the node keeps it open.
    if (answer.keep_alive() && buffer_.size() == 0)
      loop_local<IdleConnections>(loop_).give_back(node_, std::move(socket_));
    finish(std::move(outcome));
  }

  void fail_timed_out(HttpFailure::Stage stage) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    fail(stage, connect_expired_ && !expired_ ? fmt::format("Connection timed out after {} milliseconds", waited)
                                              : fmt::format("Operation timed out after {} milliseconds", waited));
  }

  void fail(HttpFailure::Stage stage, std::string description) {
    finish(vl::Err(HttpFailure{stage, std::move(description)}));
  }

  void finish(HttpOutcome outcome) {
    if (over_) return;
    over_ = true;
    stop_io();
    if (HttpDone done = std::move(done_)) done(std::move(outcome));
  }

  void expire() {
    if (over_) return;
    expired_ = true;
    error_code ignored;
    socket_.close(ignored);  // the operation under way ends, and reports the deadline
  }

  void stop_io() {
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    connect_deadline_.cancel();
  }

  asio::io_context& loop_;
  const tcp::endpoint node_;
  const std::string request_;
  HttpDone done_;
  const HttpClientOptions options_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer connect_deadline_;
  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  const Clock::time_point started_ = Clock::now();
  bool reused_ = false;
  bool retried_ = false;
  bool connected_ = false;
  bool over_ = false;
  bool expired_ = false;
  bool connect_expired_ = false;
};

}  // namespace

bool loop_client_usable(const RpcConfig& node) {
  error_code ec;
  (void)asio::ip::make_address(node.host, ec);
  if (ec) return false;
  const bool proxied = is_set("http_proxy") || is_set("HTTP_PROXY") || is_set("all_proxy") || is_set("ALL_PROXY");
  return !proxied || exempt_from_proxy(node.host);
}

void loop_post(asio::io_context& loop, const RpcConfig& node, std::string body, HttpDone done,
               std::shared_ptr<vl::http::Caller> caller, const HttpClientOptions& options) {
  const tcp::endpoint endpoint(asio::ip::make_address(node.host), node.port);
  // The head libcurl sends for the same call, so that the node sees the same bytes either way.
  std::string request = fmt::format(
      "POST / HTTP/1.1\r\nHost: {}:{}\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      endpoint.address().is_v6() ? "[" + node.host + "]" : node.host, node.port, body.size());
  request += body;
  auto call = std::make_shared<Call>(loop, endpoint, std::move(request), std::move(done), options);
  if (caller) {
    // The caller is marked gone on its connection's loop, which is this one;
    // from any other thread the call simply runs to its end.
    caller->add_on_gone([weak = std::weak_ptr<Call>(call)] {
      if (const auto c = weak.lock(); c && c->on_its_loop()) c->abandon();
    });
  }
  call->start();
}

}  // namespace vl_api
