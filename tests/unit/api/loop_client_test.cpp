// The node client that runs on an event loop, against a hand-made node that
// shows its connections: the bytes it sends, the connections it keeps and
// replaces, the failures, and a call whose caller left.
#include "client/loop_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/support/fake_node.h"
#include "tests/unit/api/loopback_listener.h"
#include "tests/unit/http/test_server.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
    R"({"result":"ok"})";

using vl::test::FakeNode;
using After = FakeNode::Reply::After;

// Answers each request with `answer`, and then, as told, keeps the connection
// for the next request, closes it, or holds the request unanswered.
FakeNode scripted_node(std::string answer, After after = After::KeepOpen) {
  return FakeNode([answer = std::move(answer), after](const FakeNode::Call&) {
    return after == After::Hold ? FakeNode::Reply::hold() : FakeNode::Reply::raw(answer, after);
  });
}

RpcConfig address(const FakeNode& node) { return RpcConfig{"127.0.0.1", node.port()}; }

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
      loop_post(
          io_, node, body, [promise](HttpOutcome outcome) { promise->set_value(std::move(outcome)); }, caller, options);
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
  FakeNode node = scripted_node(std::string(kOk));
  const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"node_status"})";
  for (int call = 0; call < 3; ++call) {
    const HttpOutcome outcome = outcome_of(post(address(node), body));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, R"({"result":"ok"})");
  }
  const std::string expected =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(address(node).port) +
      "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(node.requests().size(), 3u);
  for (const std::string& request : node.requests()) EXPECT_EQ(request, expected);
  EXPECT_EQ(node.connections(), 1u);
}

// A kept-alive connection the node closed while it lay idle carried no
// answer: the call goes again, once, on a new connection.
TEST_F(LoopClientTest, AConnectionTheNodeClosedMeanwhileIsReplaced) {
  FakeNode node = scripted_node(std::string(kOk), After::Close);
  for (int call = 0; call < 3; ++call) {
    const HttpOutcome outcome = outcome_of(post(address(node), "{}"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    EXPECT_EQ(outcome->body, R"({"result":"ok"})");
  }
  EXPECT_EQ(node.requests().size(), 3u) << "a call the node answered was sent again";
  EXPECT_EQ(node.connections(), 3u);
}

TEST_F(LoopClientTest, FailuresSayWhereTheCallStopped) {
  const test::RefusingPort refusing;
  const std::uint16_t closed_port = refusing.port();
  FakeNode silent = scripted_node("", After::Hold);
  FakeNode cut = scripted_node("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"res", After::Close);
  FakeNode big = scripted_node("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'));
  FakeNode headless = scripted_node("", After::Close);
  struct Case {
    const char* name;
    RpcConfig node;
    HttpFailure::Stage stage;
    std::string description_start;
    // Short only where the deadline is what ends the call: a node that does
    // answer may take longer than that on a loaded machine.
    std::chrono::milliseconds request_timeout = 10s;
  };
  const Case cases[] = {
      {"connection refused",
       {"127.0.0.1", closed_port},
       HttpFailure::Stage::Send,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + ": Connection refused"},
      {"read, never answered", address(silent), HttpFailure::Stage::Send, "Operation timed out after ", 300ms},
      {"closed without a byte", address(headless), HttpFailure::Stage::Send, "Empty reply from server"},
      {"head, then the connection drops", address(cut), HttpFailure::Stage::Read, "Recv failure: "},
      {"answer over the byte budget", address(big), HttpFailure::Stage::Read, "answer longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpClientOptions options{
        .connect_timeout = 2s, .request_timeout = c.request_timeout, .max_answer_bytes = 1024};
    const HttpOutcome outcome = outcome_of(post(c.node, "{}", options));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().stage, c.stage);
    EXPECT_TRUE(outcome.error().description.starts_with(c.description_start)) << outcome.error().description;
  }
}

TEST_F(LoopClientTest, ACallWhoseCallerLeftIsDroppedUnanswered) {
  for (const bool left_before_the_call : {false, true}) {
    SCOPED_TRACE(left_before_the_call);
    FakeNode node = scripted_node("", After::Hold);
    auto caller = std::make_shared<vl::http::Caller>();
    if (left_before_the_call) caller->mark_gone();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(io_, [this, node = address(node), caller, ran] {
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
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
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
      {"a proxy the address is exempt from",
       "127.0.0.1",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "example.org, 127.0.0.1"}},
       true},
      {"a proxy everything is exempt from", "127.0.0.1", {{"ALL_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}}, true},
      {"the lower-case exemption list wins",
       "127.0.0.1",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "example.org"}, {"NO_PROXY", "127.0.0.1"}},
       false},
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
