// A request's caller is marked gone when its client leaves before the answer:
// over HTTP/1.1 by closing the connection, over HTTP/2 by resetting the
// stream or closing the connection. A caller that got its answer never is.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/holding_server.h"
#include "tests/unit/http/http_client.h"

namespace vl::http::test {
namespace {

std::string rst_stream(std::uint32_t stream) {
  return h2_frame(0x3, 0, stream, std::string("\x00\x00\x00\x08", 4));  // CANCEL
}

TEST(Caller, MarkedGoneWhenItsClientLeavesBeforeTheAnswer) {
  struct Case {
    const char* name;
    std::size_t requests;  // how many the client sends before it leaves
    // Makes the client leave; gets the open connection.
    std::function<void(std::unique_ptr<HttpConnection>&)> leave;
    std::vector<bool> gone;  // per request, once the client left
  };
  const std::string h2_open = std::string(kPreface) + h2_frame(0x4, 0, 0, "");
  const std::vector<Case> cases = {
      {"http1 reset", 1, [](auto& conn) { conn->send_reset(); }, {true}},
      // A half-closed client may still read its answer.
      {"http1 half-close", 1, [](auto& conn) { conn->close_sending(); }, {false}},
      {"h2 stream reset", 2, [](auto& conn) { conn->write(rst_stream(1)); }, {true, false}},
      {"h2 connection closed", 2, [](auto& conn) { conn.reset(); }, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingServer server;
    auto conn = std::make_unique<HttpConnection>(server.port());
    if (std::string(c.name).starts_with("h2")) {
      conn->write(h2_open + h2_get(1, false) + h2_get(3, false));
    } else {
      conn->write(format_request("GET", "/wait", ""));
    }
    ASSERT_TRUE(wait_until([&] { return server.held() == c.requests; }));
    for (std::size_t i = 0; i < c.requests; ++i) EXPECT_FALSE(server.responder(i).caller()->gone());

    c.leave(conn);
    for (std::size_t i = 0; i < c.requests; ++i) {
      if (c.gone[i]) {
        EXPECT_TRUE(wait_until([&] { return server.responder(i).caller()->gone(); })) << i;
      }
    }
    // A stream left open is still waited on, and its answer still goes out.
    for (std::size_t i = 0; i < c.requests; ++i) {
      if (!c.gone[i]) {
        EXPECT_FALSE(server.responder(i).caller()->gone()) << i;
      }
    }
  }
}

TEST(Caller, NeverMarkedGoneOnceAnswered) {
  HoldingServer server;
  auto conn = std::make_unique<HttpConnection>(server.port());
  conn->write(format_request("GET", "/wait", ""));
  ASSERT_TRUE(wait_until([&] { return server.held() == 1; }));
  server.responder(0)(make_response(200, "text/plain", "done"));
  EXPECT_EQ(conn->read_response().body, "done");
  conn.reset();
  ASSERT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
  EXPECT_FALSE(server.responder(0).caller()->gone());
}

TEST(Caller, ACallbackSetAfterTheCallerLeftRunsAtOnce) {
  Caller caller;
  int runs = 0;
  caller.add_on_gone([&] { ++runs; });
  caller.mark_gone();
  caller.mark_gone();
  EXPECT_EQ(runs, 1);
  caller.add_on_gone([&] { runs += 10; });
  EXPECT_EQ(runs, 11);
}

// A request may start several pieces of work that end with its client: each
// one added is told, once, in the order they were added, whether the client
// leaves after them or had already left.
TEST(Caller, EveryCallbackAddedRunsOnce) {
  for (const bool gone_first : {false, true}) {
    SCOPED_TRACE(gone_first ? "added after the caller left" : "added before the caller left");
    Caller caller;
    std::vector<int> runs;
    if (gone_first) caller.mark_gone();
    caller.add_on_gone([&] { runs.push_back(1); });
    caller.add_on_gone([&] { runs.push_back(2); });
    caller.mark_gone();
    caller.mark_gone();
    EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  }
}

}  // namespace
}  // namespace vl::http::test
