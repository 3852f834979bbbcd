// Node calls shared by concurrent requests, against fake nodes that hold every
// call until the test answers or drops it: how many calls the node sees, that
// every answer comes from a call that began after its request, and what
// happens when waiters leave or the call fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "handlers/early_call.h"
#include "handlers/node_client.h"
#include "handlers/shared_calls.h"
#include "request/handler.h"
#include "tests/support/fake_node.h"
#include "tests/support/log_lines.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/http/test_server.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;
using vl::http::test::wait_until;
using vl::test::FakeNode;

constexpr std::string_view kNodeStatusBody = R"({"id":1,"jsonrpc":"2.0","method":"node_status"})";

// What each waiter, known by its number, was given.
class Waiters {
 public:
  RpcDone slot(std::size_t waiter) {
    return [state = state_, waiter](RpcResult result) {
      const std::lock_guard lock(state->mutex);
      ++state->runs;
      state->texts[waiter] = result ? *result : std::to_string(result.error().status) + " " + result.error().body;
    };
  }
  // Until `count` callbacks have run.
  bool wait_for(std::size_t count) {
    return wait_until([&] { return runs() >= count; });
  }
  std::size_t runs() {
    const std::lock_guard lock(state_->mutex);
    return state_->runs;
  }
  bool answered(std::size_t waiter) {
    const std::lock_guard lock(state_->mutex);
    return state_->texts.contains(waiter);
  }
  // The result's text, or the failure's status and body.
  std::string text(std::size_t waiter) {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->texts.find(waiter);
    return found == state_->texts.end() ? "<unanswered>" : found->second;
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t runs = 0;
    std::map<std::size_t, std::string> texts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void answer(FakeNode& node, std::size_t call, std::string_view result) {
  node.answer(call, FakeNode::Reply::json(200, R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}"));
}

class SharedCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl would send even loopback calls through a proxy from the environment.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
  }

  static std::shared_ptr<HttpClient> client() {
    auto made = HttpClient::create();
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  static std::shared_ptr<SharedCalls> shared_calls(std::uint16_t port) {
    return SharedCalls::create(client(), RpcConfig{"127.0.0.1", port});
  }
};

TEST_F(SharedCallsTest, RequestsArrivingDuringACallShareTheNextOneAndGetItsAnswer) {
  FakeNode node;
  const auto calls = shared_calls(node.port());
  Waiters waiters;
  calls->call("node_status", nullptr, waiters.slot(0));
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));

  // Arrivals on several threads at once, all while the first call is in flight.
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 16;
  constexpr std::size_t kLate = kThreads * kEach;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) calls->call("node_status", nullptr, waiters.slot(1 + t * kEach + i));
    });
  }
  for (std::thread& thread : threads) thread.join();

  // The call in flight was sent before they came: only the first request gets its answer.
  answer(node, 0, R"({"height":1})");
  ASSERT_TRUE(waiters.wait_for(1));
  EXPECT_EQ(waiters.text(0), R"({"height":1})");
  ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
  EXPECT_EQ(waiters.runs(), 1u);
  answer(node, 1, R"({"height":2})");
  ASSERT_TRUE(waiters.wait_for(1 + kLate));
  for (std::size_t i = 1; i <= kLate; ++i) EXPECT_EQ(waiters.text(i), R"({"height":2})") << i;
  EXPECT_EQ(waiters.runs(), 1 + kLate);  // each callback once

  // With nothing in flight, the next request starts a call of its own.
  calls->call("node_status", nullptr, waiters.slot(1000));
  ASSERT_TRUE(wait_until([&] { return node.held() == 3; }));
  answer(node, 2, R"({"height":3})");
  ASSERT_TRUE(waiters.wait_for(2 + kLate));
  EXPECT_EQ(waiters.text(1000), R"({"height":3})");
  for (std::size_t i = 0; i < node.held(); ++i) EXPECT_EQ(node.body(i), kNodeStatusBody) << i;
}

// On a server loop the call goes out once the loop has handled what it had
// read, so a request handled meanwhile joins it instead of waiting for the
// next (here one handler asks twice), and a call whose only waiter left before
// then is never sent.
TEST_F(SharedCallsTest, OnALoopRequestsHandledBeforeTheCallGoesOutShareIt) {
  for (const bool first_leaves : {false, true}) {
    SCOPED_TRACE(first_leaves);
    FakeNode node;
    const auto calls = shared_calls(node.port());
    Waiters waiters;
    vl::http::Options options;
    options.on_request = [&](vl::http::Request, vl::http::Responder respond) {
      const auto first = std::make_shared<vl::http::Caller>();
      calls->call("node_status", first, waiters.slot(0));
      if (first_leaves) first->mark_gone();
      calls->call("node_status", nullptr, waiters.slot(1));
      respond(vl::http::make_response(200, "text/plain", "asked"));
    };
    vl::http::test::TestServer server(std::move(options), 1);
    const auto http = client();
    auto asked = std::make_shared<std::promise<HttpOutcome>>();
    http->post(server.url(), "text/plain", "", [asked](HttpOutcome outcome) { asked->set_value(std::move(outcome)); });
    ASSERT_EQ(asked->get_future().wait_for(20s), std::future_status::ready);

    ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
    answer(node, 0, R"({"height":1})");
    ASSERT_TRUE(waiters.wait_for(first_leaves ? 1 : 2));
    EXPECT_EQ(waiters.text(1), R"({"height":1})");
    if (first_leaves) {
      EXPECT_FALSE(waiters.answered(0));
    } else {
      EXPECT_EQ(waiters.text(0), R"({"height":1})");
    }
    EXPECT_EQ(node.held(), 1u);
    EXPECT_FALSE(node.client_left(0));
  }
}

// A node that never answers: a request that arrived while the call was in
// flight waits for the next call, yet still has its failure within the
// deadline of its own arrival, not after two whole deadlines.
TEST_F(SharedCallsTest, AWaiterBehindACallToAHungNodeFailsWithinItsOwnDeadline) {
  constexpr auto kDeadline = 2s;
  FakeNode node;
  auto made = HttpClient::create(HttpClientOptions{.request_timeout = kDeadline});
  ASSERT_TRUE(made.ok());
  const auto calls = SharedCalls::create(std::move(made).value(), RpcConfig{"127.0.0.1", node.port()});
  Waiters waiters;
  calls->call("node_status", nullptr, waiters.slot(0));
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  const auto arrived = std::chrono::steady_clock::now();
  calls->call("node_status", nullptr, waiters.slot(1));
  ASSERT_TRUE(wait_until([&] { return waiters.answered(1); }));
  const auto waited = std::chrono::steady_clock::now() - arrived;
  // Two deadlines would be the fault; one and a margin for a busy machine is not.
  EXPECT_LT(waited, kDeadline + 1s);
  EXPECT_TRUE(waiters.text(1).starts_with(R"(502 {"error":"rpc_error","message":"Failed to reach Velmora node: )"))
      << waiters.text(1);
}

TEST_F(SharedCallsTest, ACallEveryWaiterLeftIsAbandoned) {
  for (const bool next_call_waiter_stays : {false, true}) {
    SCOPED_TRACE(next_call_waiter_stays);
    FakeNode node;
    const auto calls = shared_calls(node.port());
    Waiters waiters;
    const auto first = std::make_shared<vl::http::Caller>();
    const auto second = std::make_shared<vl::http::Caller>();
    calls->call("node_status", first, waiters.slot(0));
    ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
    calls->call("node_status", next_call_waiter_stays ? nullptr : second, waiters.slot(1));
    if (!next_call_waiter_stays) second->mark_gone();
    first->mark_gone();
    // The node sees the call's connection close.
    EXPECT_TRUE(wait_until([&] { return node.client_left(0); }));

    if (next_call_waiter_stays) {
      // Its call starts at once, since the call in flight is over.
      ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
    } else {
      // Left by all, the next call is never sent: a new request starts a fresh one.
      calls->call("node_status", nullptr, waiters.slot(2));
      ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
    }
    answer(node, 1, "7");
    ASSERT_TRUE(waiters.wait_for(1));
    EXPECT_EQ(waiters.text(next_call_waiter_stays ? 1 : 2), "7");
    EXPECT_EQ(node.held(), 2u);
    EXPECT_FALSE(waiters.answered(0));
    EXPECT_EQ(waiters.runs(), 1u);
  }
}

TEST_F(SharedCallsTest, AWaiterThatLeftIsNotAnsweredAndTheOthersAre) {
  for (const bool left_while_waiting_for_the_next_call : {true, false}) {
    SCOPED_TRACE(left_while_waiting_for_the_next_call);
    FakeNode node;
    const auto calls = shared_calls(node.port());
    Waiters waiters;
    calls->call("node_status", nullptr, waiters.slot(0));
    ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
    const auto leaving = std::make_shared<vl::http::Caller>();
    calls->call("node_status", leaving, waiters.slot(1));
    calls->call("node_status", std::make_shared<vl::http::Caller>(), waiters.slot(2));
    if (left_while_waiting_for_the_next_call) leaving->mark_gone();
    answer(node, 0, "1");
    ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
    if (!left_while_waiting_for_the_next_call) leaving->mark_gone();
    answer(node, 1, "2");
    ASSERT_TRUE(waiters.wait_for(2));
    EXPECT_EQ(waiters.text(0), "1");
    EXPECT_EQ(waiters.text(2), "2");
    EXPECT_FALSE(waiters.answered(1));
    EXPECT_EQ(waiters.runs(), 2u);
  }
}

TEST_F(SharedCallsTest, ARequestWhoseClientHadLeftStartsNoCall) {
  FakeNode node;
  const auto calls = shared_calls(node.port());
  Waiters waiters;
  const auto gone = std::make_shared<vl::http::Caller>();
  gone->mark_gone();
  calls->call("node_status", gone, waiters.slot(0));
  // Had the first request started a call, this one would wait for the next.
  calls->call("node_status", nullptr, waiters.slot(1));
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  answer(node, 0, "1");
  ASSERT_TRUE(waiters.wait_for(1));
  EXPECT_EQ(waiters.text(1), "1");
  EXPECT_FALSE(waiters.answered(0));
}

TEST_F(SharedCallsTest, AFailedCallGivesEveryWaiterTheSame502AndOneLogLine) {
  FakeNode node;
  const auto calls = shared_calls(node.port());
  Waiters waiters;
  vl::test::init_plain_logging();
  vl::test::StdoutCapture capture;
  calls->call("node_status", nullptr, waiters.slot(0));
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  constexpr std::size_t kLate = 8;
  for (std::size_t i = 1; i <= kLate; ++i) calls->call("node_status", nullptr, waiters.slot(i));
  node.drop(0);
  ASSERT_TRUE(waiters.wait_for(1));
  ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
  node.drop(1);
  ASSERT_TRUE(waiters.wait_for(1 + kLate));
  const auto lines = vl::test::lines_without_timestamp(capture.take());

  ASSERT_EQ(lines.size(), 2u) << "one line per call, not per waiter";
  const std::string prefix = "ERROR vl_api::handlers: RPC call failed: ";
  ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  const std::string expected = R"(502 {"error":"rpc_error","message":"Failed to reach Velmora node: )" +
                               lines[1].substr(prefix.size()) + R"("})";
  for (std::size_t i = 1; i <= kLate; ++i) EXPECT_EQ(waiters.text(i), expected) << i;
  EXPECT_TRUE(waiters.text(0).starts_with(R"(502 {"error":"rpc_error","message":"Failed to reach Velmora node: )"));
}

// Through the handlers' entry points: a call carrying a caller's input is
// never shared, and calls of different methods do not wait on each other.
TEST_F(SharedCallsTest, OnlyCallsWithoutParametersOfOneMethodAreShared) {
  FakeNode node;
  vl::test::TempDir dir;
  auto db = Database::connect((dir.path() / "api.db").string());
  ASSERT_TRUE(db.ok());
  ApiConfig config = ApiConfig::defaults();
  config.rpc = RpcConfig{"127.0.0.1", node.port()};
  const auto http = client();
  const HandlerContext context{
      .state = std::make_shared<const AppState>(AppState{.db = *db,
                                                         .key_checks = nullptr,
                                                         .config = config,
                                                         .http_client = http,
                                                         .node_calls = SharedCalls::create(http, config.rpc),
                                                         .started_at = std::chrono::steady_clock::now()}),
      .request = {},
      .auth = std::nullopt,
      .path_param = std::nullopt,
      .route = nullptr,
      .caller = nullptr,
      .early_call = nullptr,
  };
  Waiters waiters;
  rpc_call(context, "node_status", waiters.slot(0));
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  rpc_call(context, "get_block_count", waiters.slot(1));
  ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
  rpc_call_with_params(context, "vl_getBlock", "[0]", waiters.slot(2));
  ASSERT_TRUE(wait_until([&] { return node.held() == 3; }));
  rpc_call_with_params(context, "vl_getBlock", "[0]", waiters.slot(3));
  ASSERT_TRUE(wait_until([&] { return node.held() == 4; }));
  rpc_call(context, "node_status", waiters.slot(4));  // waits for the next node_status call

  for (std::size_t i = 0; i < 4; ++i) answer(node, i, std::to_string(i));
  ASSERT_TRUE(waiters.wait_for(4));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(waiters.text(i), std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return node.held() == 5; }));
  EXPECT_EQ(node.body(4), kNodeStatusBody);
  answer(node, 4, "4");
  ASSERT_TRUE(waiters.wait_for(5));
  EXPECT_EQ(waiters.text(4), "4");
}

// A read begun for a request before its handler runs: begun once, taken once,
// by the handler's call of the same method only, which gets its answer.
TEST_F(SharedCallsTest, AnEarlyCallGivesItsAnswerToTheHandlerThatTakesIt) {
  FakeNode node;
  const auto calls = shared_calls(node.port());
  Waiters waiters;
  EarlyCall early("get_block_count");
  RpcDone done = waiters.slot(0);
  EXPECT_FALSE(early.take("get_block_count", done, nullptr));  // nothing begun yet
  early.start(*calls);
  early.start(*calls);
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  EXPECT_FALSE(early.take("get_genesis", done, nullptr));
  EXPECT_TRUE(early.take("get_block_count", done, std::make_shared<vl::http::Caller>()));
  RpcDone again = waiters.slot(1);
  EXPECT_FALSE(early.take("get_block_count", again, nullptr));

  answer(node, 0, "7");
  ASSERT_TRUE(waiters.wait_for(1));
  EXPECT_EQ(waiters.text(0), "7");
  EXPECT_EQ(node.held(), 1u);
  EXPECT_EQ(node.body(0), R"({"id":1,"jsonrpc":"2.0","method":"get_block_count"})");
}

// The call is dropped once no one will take its answer: the handler's client
// left, or the request ended before its handler ran.
TEST_F(SharedCallsTest, AnEarlyCallNoOneWaitsForIsAbandoned) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken, then its client left" : "never taken");
    FakeNode node;
    const auto calls = shared_calls(node.port());
    Waiters waiters;
    auto early = std::make_unique<EarlyCall>("node_status");
    early->start(*calls);
    ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
    const auto caller = std::make_shared<vl::http::Caller>();
    RpcDone done = waiters.slot(0);
    if (taken) {
      ASSERT_TRUE(early->take("node_status", done, caller));
      caller->mark_gone();
    }
    early.reset();
    EXPECT_TRUE(wait_until([&] { return node.client_left(0); }));
    EXPECT_EQ(waiters.runs(), 0u);
  }
}

// A waiter whose answer throws leaves the others answered, and its failure
// is written to standard error, not lost.
TEST_F(SharedCallsTest, AWaiterWhoseAnswerThrowsIsReportedAndTheOthersAnswered) {
  FakeNode node;
  const auto calls = shared_calls(node.port());
  Waiters waiters;
  // The three share the call after the one in flight, the one that throws
  // between the other two.
  calls->call("node_status", nullptr, [](RpcResult) {});
  ASSERT_TRUE(wait_until([&] { return node.held() == 1; }));
  calls->call("node_status", nullptr, waiters.slot(0));
  calls->call("node_status", nullptr, [](RpcResult) { throw std::runtime_error("answer broke"); });
  calls->call("node_status", nullptr, waiters.slot(2));
  answer(node, 0, R"({"height":1})");
  ASSERT_TRUE(wait_until([&] { return node.held() == 2; }));
  ::testing::internal::CaptureStderr();
  answer(node, 1, R"({"height":2})");
  const bool answered = waiters.wait_for(2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(waiters.text(0), R"({"height":2})");
  EXPECT_EQ(waiters.text(2), R"({"height":2})");
  EXPECT_EQ(err, "node call's answer failed: answer broke\n");
}

}  // namespace
}  // namespace vl_api
