// The JSON-RPC server's own work placement: a call too heavy to answer on the
// thread that read it must not hold up other connections, and one queued for
// a client that has left is not run when it would only answer.
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace velmora::rpc {
namespace {

using vl::http::test::HttpConnection;
using vl::http::test::TestServer;
using vl::http::test::wait_until;

const std::vector<vl::http::Header> kJson = {{"Content-Type", "application/json"}};

// Lets a held call end whatever happens, before the server goes.
struct ReleaseAtEnd {
  std::promise<void>& p;
  ~ReleaseAtEnd() {
    try {
      p.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// A call of "heavy" padded to go to the pool.
std::string heavy_call(std::size_t padding) {
  return vl::http::test::format_request(
      "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"heavy","params":[")" + std::string(padding, 'p') + R"("]})",
      kJson);
}

TEST(RpcServer, HeavyCallsLeaveTheOnlyServerThreadFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> heavy_started{false};
  MethodSet methods;
  methods.register_method("heavy", [&](const Params&) -> MethodResult {
    heavy_started = true;
    released.wait();
    return std::string("1");
  });
  methods.register_method("light", [](const Params&) -> MethodResult { return std::string("2"); });

  // One thread serves every socket.
  TestServer server(rpc_http_options(std::make_shared<const MethodSet>(std::move(methods))), 1);
  const ReleaseAtEnd releaser{release};

  HttpConnection heavy(server.port());
  heavy.write(heavy_call(64 * 1024));
  ASSERT_TRUE(wait_until([&] { return heavy_started.load(); }));

  HttpConnection light(server.port());
  const auto answer = light.request("POST", "/", R"({"jsonrpc":"2.0","id":2,"method":"light"})", kJson);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":2,"result":2})");

  release.set_value();
  const auto heavy_answer = heavy.read_response();
  EXPECT_EQ(heavy_answer.body, R"({"jsonrpc":"2.0","id":1,"result":1})");
}

// A call queued for the pool whose client has left by its turn is not run
// when its answer is all it would give; one that submits or is a
// notification runs, so that a client that sent it and left loses nothing.
TEST(RpcServer, QueuedCallsOfClientsThatLeftRunOnlyWhenTheyAct) {
  struct Case {
    const char* name;
    std::string body;  // "PAD" stands for a padding that sends the call to the pool
    int reads;         // runs of "read" expected
    int submissions;   // runs of "vl_submitTransaction" expected
  };
  const std::vector<Case> cases = {
      {"a read", R"({"jsonrpc":"2.0","id":1,"method":"read","params":["PAD"]})", 0, 0},
      {"a batch of reads",
       R"([{"jsonrpc":"2.0","id":1,"method":"read","params":["PAD"]},)"
       R"({"jsonrpc":"2.0","id":2,"method":"read"}])",
       0, 0},
      {"a notification", R"({"jsonrpc":"2.0","method":"read","params":["PAD"]})", 1, 0},
      {"a submission", R"({"jsonrpc":"2.0","id":1,"method":"vl_submitTransaction","params":["PAD"]})", 0, 1},
      {"a batch with a submission",
       R"([{"jsonrpc":"2.0","id":1,"method":"read","params":["PAD"]},)"
       R"({"jsonrpc":"2.0","id":2,"method":"vl_submitTransaction"}])",
       1, 1},
  };
  const std::string padding(32 * 1024, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> heavy_started{false};
    std::atomic<int> reads{0};
    std::atomic<int> submissions{0};
    MethodSet methods;
    methods.register_method("heavy", [&](const Params&) -> MethodResult {
      heavy_started = true;
      released.wait();
      return std::string("1");
    });
    methods.register_method("read", [&](const Params&) -> MethodResult {
      ++reads;
      return std::string("2");
    });
    methods.register_method("vl_submitTransaction", [&](const Params&) -> MethodResult {
      ++submissions;
      return std::string("3");
    });
    RpcServerSettings settings;
    settings.heavy_call_threads = 1;
    vl::http::Options options = rpc_http_options(std::make_shared<const MethodSet>(std::move(methods)), settings);
    std::mutex mutex;
    std::vector<std::shared_ptr<vl::http::Caller>> callers;
    options.on_request = [inner = options.on_request, &mutex, &callers](vl::http::Request request,
                                                                        vl::http::Responder respond) {
      {
        const std::lock_guard lock(mutex);
        callers.push_back(respond.caller());
      }
      inner(std::move(request), std::move(respond));
    };
    const auto caller = [&](std::size_t i) -> std::shared_ptr<vl::http::Caller> {
      const std::lock_guard lock(mutex);
      return i < callers.size() ? callers[i] : nullptr;
    };
    TestServer server(std::move(options));
    const ReleaseAtEnd releaser{release};

    HttpConnection heavy(server.port());
    heavy.write(heavy_call(padding.size()));
    ASSERT_TRUE(wait_until([&] { return heavy_started.load(); }));

    std::string body = c.body;
    body.replace(body.find("PAD"), 3, padding);
    {
      HttpConnection leaving(server.port());
      leaving.write(vl::http::test::format_request("POST", "/", body, kJson));
      ASSERT_TRUE(wait_until([&] { return caller(1) != nullptr; }));
      leaving.send_reset();
    }
    ASSERT_TRUE(wait_until([&] { return caller(1)->gone(); }));

    release.set_value();
    EXPECT_EQ(heavy.read_response().body, R"({"jsonrpc":"2.0","id":1,"result":1})");
    // The pool's one thread takes its calls in order: once a later one is
    // answered, the one of the client that left has had its turn.
    HttpConnection later(server.port());
    const std::string read = R"({"jsonrpc":"2.0","id":9,"method":"read","params":[")" + padding + R"("]})";
    EXPECT_EQ(later.request("POST", "/", read, kJson).body, R"({"jsonrpc":"2.0","id":9,"result":2})");
    EXPECT_EQ(reads.load(), c.reads + 1);
    EXPECT_EQ(submissions.load(), c.submissions);
  }
}

TEST(MethodSet, OnlyAnswersWhenNoCallActsOrIsANotification) {
  struct Case {
    const char* text;
    bool only_answers;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[1]})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"vl_submitTransaction","params":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"vl_submit\u0054ransaction"})", false},
      {R"({"jsonrpc":"2.0","method":"vl_getBlock","params":[1]})", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":2,"method":"b"}])", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"b"}])", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":2,"method":"vl_submitTransaction"}])", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"vl_submitTransaction"},)", true},  // broken: runs nothing
      {"not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MethodSet::only_answers(c.text, "vl_submitTransaction"), c.only_answers);
  }
}

}  // namespace
}  // namespace velmora::rpc
