// The JSON-RPC server's own work placement: a call too heavy to answer on the
// thread that read it must not hold up other connections.
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace velmora::rpc {
namespace {

using vl::http::test::HttpConnection;
using vl::http::test::TestServer;
using vl::http::test::wait_until;

const std::vector<vl::http::Header> kJson = {{"Content-Type", "application/json"}};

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
  // Lets the heavy call end whatever happens, before the server goes.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaser{release};

  HttpConnection heavy(server.port());
  const std::string padding(64 * 1024, 'p');
  heavy.write(vl::http::test::format_request(
      "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"heavy","params":[")" + padding + R"("]})", kJson));
  ASSERT_TRUE(wait_until([&] { return heavy_started.load(); }));

  HttpConnection light(server.port());
  const auto answer = light.request("POST", "/", R"({"jsonrpc":"2.0","id":2,"method":"light"})", kJson);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":2,"result":2})");

  release.set_value();
  const auto heavy_answer = heavy.read_response();
  EXPECT_EQ(heavy_answer.body, R"({"jsonrpc":"2.0","id":1,"result":1})");
}

}  // namespace
}  // namespace velmora::rpc
