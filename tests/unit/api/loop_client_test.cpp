// The node client that runs on an event loop, against a hand-made node that
// shows its connections: the bytes it sends, the connections it keeps and
// replaces, the failures, and a call whose caller left.
#include "client/loop_client.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/unit/api/loopback_listener.h"
#include "tests/unit/http/test_server.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                                 R"({"result":"ok"})";

// Answers each request with `answer`, and then, as told, keeps the connection
// for the next request, closes it, or holds the request unanswered.
class ScriptedNode {
 public:
  enum class After { KeepOpen, Close, Hold };

  explicit ScriptedNode(std::string answer, After after = After::KeepOpen)
      : listener_(test::listen_on_loopback(port_)), answer_(std::move(answer)), after_(after) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedNode() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    {
      // Connections the client keeps open end now, not at the read's time limit.
      const std::lock_guard lock(mutex_);
      for (const int conn : open_) {
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
      }
    }
    for (std::thread& t : connections_) t.join();
  }

  RpcConfig address() const { return RpcConfig{"127.0.0.1", port_}; }
  std::size_t connections() {
    const std::lock_guard lock(mutex_);
    return open_.size();
  }
  std::vector<std::string> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // Held calls whose connection the client has closed.
  std::size_t closed_by_client() const { return closed_by_client_; }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      const std::lock_guard lock(mutex_);
      open_.push_back(conn);
      connections_.emplace_back([this, conn, at = open_.size() - 1] { converse(conn, at); });
    }
  }

  void converse(int conn, std::size_t at) {
    for (;;) {
      std::string request = test::read_http_request(conn);
      if (request.empty()) break;
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (after_ == After::Hold) {
        char byte;
        // Returns once the client closes (or the test's five seconds pass).
        if (::recv(conn, &byte, 1, 0) == 0) ++closed_by_client_;
        break;
      }
      (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (after_ == After::Close) break;
    }
    const std::lock_guard lock(mutex_);
    open_[at] = -1;
    ::close(conn);
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  const std::string answer_;
  const After after_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;  // by connection; -1 once closed
  std::vector<std::thread> connections_;
  std::atomic<std::size_t> closed_by_client_{0};
  std::thread thread_;
};

// One event loop on a thread of its own, which the calls are made from.
class LoopClientTest : public ::testing::Test {
 protected:
  LoopClientTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopClientTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::future<HttpOutcome> post(const RpcConfig& node, std::string body, HttpClientOptions options = {},
                                std::shared_ptr<vl::http::Caller> caller = nullptr) {
    auto promise = std::make_shared<std::promise<HttpOutcome>>();
    auto future = promise->get_future();
    boost::asio::post(io_, [this, node, body = std::move(body), options, caller, promise] {
      loop_post(io_, node, body, [promise](HttpOutcome outcome) { promise->set_value(std::move(outcome)); }, caller,
                options);
    });
    return future;
  }

  static HttpOutcome outcome_of(std::future<HttpOutcome> future) {
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << "the call never ended";
    return future.get();
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(LoopClientTest, SendsTheSharedClientsBytesAndKeepsItsConnection) {
  ScriptedNode node{std::string(kOk)};
  const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"node_status"})";
  for (int call = 0; call < 3; ++call) {
    const HttpOutcome outcome = outcome_of(post(node.address(), body));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, R"({"result":"ok"})");
  }
  const std::string expected = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.address().port) +
                               "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(node.requests().size(), 3u);
  for (const std::string& request : node.requests()) EXPECT_EQ(request, expected);
  EXPECT_EQ(node.connections(), 1u);
}

// A kept-alive connection the node closed while it lay idle carried no
// answer: the call goes again, once, on a new connection.
TEST_F(LoopClientTest, AConnectionTheNodeClosedMeanwhileIsReplaced) {
  ScriptedNode node{std::string(kOk), ScriptedNode::After::Close};
  for (int call = 0; call < 3; ++call) {
    const HttpOutcome outcome = outcome_of(post(node.address(), "{}"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    EXPECT_EQ(outcome->body, R"({"result":"ok"})");
  }
  EXPECT_EQ(node.requests().size(), 3u) << "a call the node answered was sent again";
  EXPECT_EQ(node.connections(), 3u);
}

TEST_F(LoopClientTest, FailuresSayWhereTheCallStopped) {
  std::uint16_t closed_port = 0;
  ::close(test::listen_on_loopback(closed_port));
  ScriptedNode silent{"", ScriptedNode::After::Hold};
  ScriptedNode cut{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"res", ScriptedNode::After::Close};
  ScriptedNode big{"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x')};
  ScriptedNode headless{"", ScriptedNode::After::Close};
  struct Case {
    const char* name;
    RpcConfig node;
    HttpFailure::Stage stage;
    std::string description_start;
  };
  const Case cases[] = {
      {"connection refused",
       {"127.0.0.1", closed_port},
       HttpFailure::Stage::Send,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + ": Connection refused"},
      {"read, never answered", silent.address(), HttpFailure::Stage::Send, "Operation timed out after "},
      {"closed without a byte", headless.address(), HttpFailure::Stage::Send, "Empty reply from server"},
      {"head, then the connection drops", cut.address(), HttpFailure::Stage::Read, "Recv failure: "},
      {"answer over the byte budget", big.address(), HttpFailure::Stage::Read, "answer longer than 1024 bytes"},
  };
  const HttpClientOptions options{.connect_timeout = 2s, .request_timeout = 300ms, .max_answer_bytes = 1024};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpOutcome outcome = outcome_of(post(c.node, "{}", options));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().stage, c.stage);
    EXPECT_TRUE(outcome.error().description.starts_with(c.description_start)) << outcome.error().description;
  }
}

TEST_F(LoopClientTest, ACallWhoseCallerLeftIsDroppedUnanswered) {
  for (const bool left_before_the_call : {false, true}) {
    SCOPED_TRACE(left_before_the_call);
    ScriptedNode node{"", ScriptedNode::After::Hold};
    auto caller = std::make_shared<vl::http::Caller>();
    if (left_before_the_call) caller->mark_gone();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(io_, [this, node = node.address(), caller, ran] {
      loop_post(io_, node, "{}", [ran](HttpOutcome) { *ran = true; }, caller, {});
    });
    if (left_before_the_call) {
      // Nothing goes out for a caller that has already left.
      EXPECT_FALSE(vl::http::test::wait_until([&] { return node.connections() > 0; }, 300ms));
    } else {
      ASSERT_TRUE(vl::http::test::wait_until([&] { return node.requests().size() == 1; }));
      // The server marks its callers gone on the loop that serves them.
      boost::asio::post(io_, [caller] { caller->mark_gone(); });
      EXPECT_TRUE(vl::http::test::wait_until([&] { return node.closed_by_client() == 1; }));
    }
    EXPECT_FALSE(*ran) << "its callback ran";
  }
}

// Sets the proxy variables for one case and puts back what was there.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                           "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The loops call the node themselves only where libcurl would have gone
// straight to the same address: a literal IP, and no proxy in between.
TEST(LoopClientUse, OnlyALiteralAddressThatNoProxyStandsBefore) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::pair<const char*, const char*>> environment;
    bool usable;
  };
  const Case cases[] = {
      {"IPv4, no proxy", "127.0.0.1", {}, true},
      {"IPv6, no proxy", "::1", {}, true},
      {"a name", "localhost", {}, false},
      {"a proxy for every host", "127.0.0.1", {{"http_proxy", "http://proxy:3128"}}, false},
      {"a proxy the address is exempt from", "127.0.0.1",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "example.org, 127.0.0.1"}}, true},
      {"a proxy everything is exempt from", "127.0.0.1", {{"ALL_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}}, true},
      {"the lower-case exemption list wins", "127.0.0.1",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "example.org"}, {"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment environment;
    for (const auto& [name, value] : c.environment) ProxyEnvironment::set(name, value);
    EXPECT_EQ(loop_client_usable(RpcConfig{c.host, 1}), c.usable);
  }
}

}  // namespace
}  // namespace vl_api
