// The node client against a small fake JSON-RPC server: the exact request
// bytes, the mapping of every kind of answer, and the failures, a node that
// never answers among them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "handlers/node_client.h"
#include "tests/support/fake_node.h"
#include "tests/support/log_lines.h"
#include "tests/support/stdout_capture.h"
#include "tests/unit/api/loopback_listener.h"
#include "tests/unit/http/test_server.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;

// The answer the fake node gives to every call except "hang". An empty body is what the "empty
// body" case relies on to get the EOF parse error.
struct Canned {
  int status = 200;
  std::string body;
};

// The shared fake node answering every call with the canned answer, except
// the method "hang", whose answer never comes.
class CannedNode {
 public:
  // Swaps the answer under the same mutex the node's handler locks, so a change made between two
  // calls is what the next call gets.
  void answer_with(Canned canned) {
    std::lock_guard lock(canned_->mutex);
    canned_->answer = std::move(canned);
  }
  std::vector<vl::test::FakeNode::Call> seen() { return node_.calls(); }
  RpcConfig address() const { return RpcConfig{"127.0.0.1", node_.port()}; }
  // Checks held() first so that client_left is only asked about index 0 once at least one call has
  // been held.
  bool first_held_caller_gone() { return node_.held() > 0 && node_.client_left(0); }

 private:
  // Kept behind a shared_ptr so that the handler lambda in node_ owns its own reference to the
  // answer and the mutex.
  struct Shared {
    std::mutex mutex;
    Canned answer;
  };
  // Must be declared before node_: members are initialised in declaration order, so the lambda
  // below captures a pointer that has already been made rather than a null one.
  std::shared_ptr<Shared> canned_ = std::make_shared<Shared>();
  vl::test::FakeNode node_{[canned = canned_](const vl::test::FakeNode::Call& call) {
    // Matches the quoted method name anywhere in the body, so "hang" is held while
    // "get_block_count" or "m" get the canned answer.
    if (call.body.find("\"hang\"") != std::string::npos) return vl::test::FakeNode::Reply::hold();
    std::lock_guard lock(canned->mutex);
    return vl::test::FakeNode::Reply::json(canned->answer.status, canned->answer.body);
  }};
};

// A listening socket that takes connections and answers with `script` (then
// closes), or with nothing at all when `script` is empty.
class RawListener {
 public:
  // Takes its port from listen_on_loopback through port_, which relies on port_ being declared
  // before fd_.
  explicit RawListener(std::string script = {}) : fd_(test::listen_on_loopback(port_)), script_(std::move(script)) {
    // Without a script nothing accepts: the kernel completes the handshake and
    // the request sits unread, as with a node that hangs.
    if (!script_.empty()) thread_ = std::thread([this] { serve_one(); });
  }
  // Shutting the listening socket down before closing it makes an accept still waiting in
  // serve_one fail, so the join below can finish even when nothing ever connected.
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  RpcConfig address() const { return RpcConfig{"127.0.0.1", port_}; }

 private:
  // Serves only the first connection, and reads it with a single recv of up to 4096 bytes, which
  // may not be the whole request. It then sends the script whatever arrived, and closes. Later
  // connections stay in the backlog unaccepted.
  void serve_one() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    // This is the path taken when the destructor shut the socket before any client came.
    if (conn < 0) return;
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    (void)::send(conn, script_.data(), script_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  // Declared before fd_ so that its default of 0 is set first and then overwritten by the port the
  // kernel picked. In the other order, the 0 would replace the real port.
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::string script_;
  std::thread thread_;
};

class NodeClientTest : public ::testing::Test {
 protected:
  // Set once for the whole suite, in both spellings, and never restored.
  static void SetUpTestSuite() {
    // libcurl would send even loopback calls through a proxy from the environment.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
  }

  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto made = HttpClient::create(options);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  // Turns the callback-based send_rpc into a blocking call. The promise sits in a shared_ptr so
  // the callback owns it wherever it runs. The wait fails the test after 20 seconds if no callback
  // came.
  static RpcResult call(HttpClient& http, const RpcConfig& node, std::string_view method,
                        std::optional<std::string> params = std::nullopt, bool log = true) {
    auto promise = std::make_shared<std::promise<RpcResult>>();
    auto future = promise->get_future();
    send_rpc(http, node, method, std::move(params), log, [promise](RpcResult r) { promise->set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << "the call never ended";
    return future.get();
  }

  // The 502 body's "message" text after its prefix, for failures whose wording comes from libcurl.
  static std::string failure_body(const RpcResult& result) {
    // Returns early on a success so that a wrong result fails through the expectation and the
    // prefix checks, not by reading the error of an ok result.
    EXPECT_FALSE(result.ok());
    if (result.ok()) return {};
    EXPECT_EQ(result.error().status, 502);
    EXPECT_EQ(*result.error().header("content-type"), "application/json");
    return result.error().body;
  }
};

// The cases show the request id is always 1, params are passed through as given ("null" gives
// "params":null), and a quote in the method name is escaped.
TEST_F(NodeClientTest, SendsTheExactRequestBytes) {
  struct Case {
    std::string method;
    std::optional<std::string> params;
    std::string body;
  };
  const Case cases[] = {
      {"get_block_count", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"get_block_count"})"},
      {"vl_getBlock", "[7]", R"({"id":1,"jsonrpc":"2.0","method":"vl_getBlock","params":[7]})"},
      {"vl_getAccount", "null", R"({"id":1,"jsonrpc":"2.0","method":"vl_getAccount","params":null})"},
      {"odd\"name", R"(["a b"])", R"({"id":1,"jsonrpc":"2.0","method":"odd\"name","params":["a b"]})"},
  };
  // One node and one client for every case, so seen[i] lines up with cases[i] and the size check
  // counts exactly one request per case.
  CannedNode node;
  node.answer_with({200, R"({"jsonrpc":"2.0","result":1,"id":1})"});
  auto http = client();
  for (const Case& c : cases) {
    EXPECT_TRUE(call(*http, node.address(), c.method, c.params).ok()) << c.method;
  }
  const auto seen = node.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/");
    ASSERT_NE(seen[i].header("content-type"), nullptr);
    EXPECT_EQ(*seen[i].header("content-type"), "application/json");
    // The request must carry no Expect header at all.
    EXPECT_EQ(seen[i].header("expect"), nullptr);
    EXPECT_EQ(seen[i].body, cases[i].body);
  }
}

// From the cases: "result" wins even when "error" is present, and a body with neither member is
// returned whole. Keys come back sorted at every depth and numbers are kept digit for digit as
// written. A repeated key keeps its last value, and any non-2xx or error answer becomes a 502 with
// an "rpc_error" body.
TEST_F(NodeClientTest, MapsEachKindOfAnswer) {
  struct Case {
    const char* name;
    Canned answer;
    std::optional<std::string> result;  // success text, or nothing for the 502
    std::string error_body;             // the whole 502 body, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"result null", {200, R"({"jsonrpc":"2.0","result":null,"id":1})"}, "null", ""},
      {"result before error", {200, R"({"jsonrpc":"2.0","error":{"code":1},"result":5,"id":1})"}, "5", ""},
      {"neither member", {200, "{}"}, "{}", ""},
      {"object of other members", {200, R"({"b":1,"a":2})"}, R"({"a":2,"b":1})", ""},
      {"not an object", {200, "[1,2]"}, "[1,2]", ""},
      {"a bare number", {200, " 42 "}, "42", ""},
      {"repeated result keeps the last", {200, R"({"result":1,"result":2})"}, "2", ""},
      {"amount above 2^64 - 1 kept digit for digit",
       {200, R"({"result":{"nonce":0,"balance":340282366920938463463374607431768211455,"address":"a"}})"},
       R"({"address":"a","balance":340282366920938463463374607431768211455,"nonce":0})",
       ""},
      {"numbers as written",
       {200, R"({"result":[1.50,-0,18446744073709551616,2e3]})"},
       "[1.50,-0,18446744073709551616,2e3]",
       ""},
      {"keys sorted at every depth",
       {200, R"({"result":{"b":{"d":1,"c":[{"z":1,"y":"\u00e9"}]},"a":true}})"},
       R"({"a":true,"b":{"c":[{"y":"é","z":1}],"d":1}})",
       ""},
      {"status 500 with an error object",
       {500, R"({"jsonrpc":"2.0","error":{"message":"x","code":-32603},"id":1})"},
       std::nullopt,
       R"({"error":"rpc_error","message":{"code":-32603,"message":"x"}})"},
      {"error of any JSON type",
       {200, R"({"error":"boom"})"},
       std::nullopt,
       R"({"error":"rpc_error","message":"boom"})"},
      {"empty body",
       {200, ""},
       std::nullopt,
       R"({"error":"rpc_error","message":"Invalid RPC response: EOF while parsing a value at line 1 column 0"})"},
      {"an HTML error page",
       {502, "<html>bad gateway</html>"},
       std::nullopt,
       R"({"error":"rpc_error","message":"Invalid RPC response: expected value...)"},
      {"text after the value",
       {200, R"({"result":1} x)"},
       std::nullopt,
       R"({"error":"rpc_error","message":"Invalid RPC response: trailing characters...)"},
  };
  CannedNode node;
  auto http = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.answer_with(c.answer);
    const RpcResult result = call(*http, node.address(), "node_status");
    if (c.result) {
      ASSERT_TRUE(result.ok()) << result.error().body;
      EXPECT_EQ(*result, *c.result);
      continue;
    }
    const std::string body = failure_body(result);
    // A trailing "..." marks a prefix. For example, "...: trailing characters..." drops its last
    // three characters and the body need only start with the rest.
    if (c.error_body.ends_with("...")) {
      EXPECT_TRUE(body.starts_with(c.error_body.substr(0, c.error_body.size() - 3))) << body;
    } else {
      EXPECT_EQ(body, c.error_body);
    }
  }
}

// Failures before any answer head arrives carry the reach prefix. Failures after a head arrived
// carry the invalid-response prefix. The "big" answer is a 4096-character string, over the
// 1024-byte budget set below.
TEST_F(NodeClientTest, FailuresToReachTheNodeAndToReadItsAnswer) {
  const std::string reach = R"({"error":"rpc_error","message":"Failed to reach Velmora node: )";
  const std::string invalid = R"({"error":"rpc_error","message":"Invalid RPC response: )";
  const test::RefusingPort refusing;
  RawListener silent;
  RawListener cut("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"res");
  CannedNode hanging;
  CannedNode big;
  big.answer_with({200, R"({"result":")" + std::string(4096, 'x') + R"("})"});
  struct Case {
    const char* name;
    RpcConfig node;
    std::string method;
    std::string prefix;
  };
  const Case cases[] = {
      {"connection refused", {"127.0.0.1", refusing.port()}, "m", reach},
      {"host that forms no URL", {"bad host", 1}, "m", reach},
      {"accepted, never read", silent.address(), "m", reach},
      {"read, never answered", hanging.address(), "hang", reach},
      {"head, then the connection drops", cut.address(), "m", invalid},
      {"answer over the byte budget", big.address(), "m", invalid},
  };
  // The 500 ms request timeout is what ends the "accepted, never read" and "read, never answered"
  // cases. The 2 s connect timeout bounds the others.
  auto http = client({.connect_timeout = 2s, .request_timeout = 500ms, .max_answer_bytes = 1024});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = failure_body(call(*http, c.node, c.method));
    EXPECT_TRUE(body.starts_with(c.prefix)) << body;
    // The body ends in a quote and a brace, 2 characters. Being longer than the prefix plus those
    // 2 means some description text sits between them.
    EXPECT_GT(body.size(), c.prefix.size() + 2) << "no description: " << body;
  }
}

// The held call has a 60 s timeout, so it is still in flight while 32 calls from separate threads
// each must finish with "ok".
TEST_F(NodeClientTest, AHangingCallHoldsUpNoOtherCall) {
  CannedNode node;
  node.answer_with({200, R"({"result":"ok"})"});
  auto http = client({.request_timeout = 60s});
  std::promise<RpcResult> hung;
  auto hung_future = hung.get_future();
  send_rpc(*http, node.address(), "hang", std::nullopt, true, [&hung](RpcResult r) { hung.set_value(std::move(r)); });
  std::vector<std::future<RpcResult>> others;
  for (int i = 0; i < 32; ++i) {
    // Captures http and node by reference. Both outlive the futures, since every one is waited on
    // in the loop below.
    others.push_back(std::async(std::launch::async, [&] { return call(*http, node.address(), "get_block_count"); }));
  }
  for (auto& other : others) {
    const RpcResult result = other.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, R"("ok")");
  }
  EXPECT_EQ(hung_future.wait_for(0s), std::future_status::timeout);
  // The client goes away with the call in flight: it is abandoned, never answered.
  http.reset();
  EXPECT_EQ(hung_future.wait_for(0s), std::future_status::timeout);
}

TEST_F(NodeClientTest, ACallWhoseCallerLeftIsDroppedUnanswered) {
  CannedNode node;
  auto http = client({.request_timeout = 60s});
  for (const bool left_before_the_call : {false, true}) {
    SCOPED_TRACE(left_before_the_call);
    // Counting the calls seen so far lets the wait below notice exactly this iteration's request
    // reaching the node.
    const std::size_t before = node.seen().size();
    auto caller = std::make_shared<vl::http::Caller>();
    if (left_before_the_call) caller->mark_gone();
    std::atomic<bool> ran{false};
    send_rpc(
        *http, node.address(), "hang", std::nullopt, true, [&ran](RpcResult) { ran = true; }, caller);
    if (!left_before_the_call) {
      ASSERT_TRUE(vl::http::test::wait_until([&] { return node.seen().size() == before + 1; }));
      caller->mark_gone();
    }
    // Other calls go on; the abandoned one's callback never runs.
    node.answer_with({200, R"({"result":"ok"})"});
    // A later call on the same client must still succeed, and only after it has returned is ran
    // checked to be still false.
    EXPECT_EQ(*call(*http, node.address(), "get_block_count"), R"("ok")");
    EXPECT_FALSE(ran);
  }
  // The first call's connection was closed under the node, which sees its caller gone.
  EXPECT_TRUE(vl::http::test::wait_until([&] { return node.first_held_caller_gone(); }));
}

TEST_F(NodeClientTest, AReusedHandleCarriesNothingIntoItsNextCall) {
  // One loop: every call after the first runs on the handle the one before it used.
  CannedNode good;
  good.answer_with({200, R"({"result":"ok"})"});
  CannedNode big;
  big.answer_with({200, R"({"result":")" + std::string(4096, 'x') + R"("})"});
  CannedNode failing;
  failing.answer_with({500, R"({"error":{"code":-32603}})"});
  const test::RefusingPort refusing;
  CannedNode hanging;
  RawListener cut("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"res");
  struct Case {
    const char* name;
    RpcConfig node;
    std::string method;
  };
  const Case cases[] = {
      {"answer over the byte budget", big.address(), "m"}, {"error answer", failing.address(), "m"},
      {"read, never answered", hanging.address(), "hang"}, {"head, then the connection drops", cut.address(), "m"},
      {"refused", {"127.0.0.1", refusing.port()}, "m"},
  };
  // A single loop with the same 1024-byte budget and 500 ms timeout as the failure test. Each
  // failing case is followed at once by a good call that must succeed on that loop.
  auto http = client({.connect_timeout = 2s, .request_timeout = 500ms, .max_answer_bytes = 1024, .loops = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(call(*http, c.node, c.method).ok());
    const RpcResult next = call(*http, good.address(), "get_block_count");
    ASSERT_TRUE(next.ok()) << next.error().body;
    EXPECT_EQ(*next, R"("ok")");
  }
}

TEST_F(NodeClientTest, LogsAFailedSendOnlyWhenAsked) {
  auto http = client();
  const test::RefusingPort refusing;
  const RpcConfig nowhere{"127.0.0.1", refusing.port()};
  // Called once, before any capture begins. Each iteration then captures stdout on its own.
  vl::test::init_plain_logging();
  for (const bool log : {true, false}) {
    SCOPED_TRACE(log);
    vl::test::StdoutCapture capture;
    // The same refused port is called twice, once with logging and once without. Only the logging
    // flag differs between the two.
    const std::string body = failure_body(call(*http, nowhere, "get_block_count", std::nullopt, log));
    const auto lines = vl::test::lines_without_timestamp(capture.take());
    if (!log) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "ERROR vl_api::handlers: RPC call failed: ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    // The log line and the answer carry the same description.
    const std::string description = lines[0].substr(prefix.size());
    // Searched for rather than compared, because the body wraps the description inside the JSON
    // "message" string after the reach prefix.
    EXPECT_NE(body.find("Failed to reach Velmora node: " + description), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace vl_api
