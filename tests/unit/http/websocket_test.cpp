// WebSocket on the HTTP port: answers, silence, oversized messages and the
// bound on messages waiting for their answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/ws_client.h"

namespace vl::http::test {
namespace {

constexpr int kCloseTooBig = 1009;

Options ws_options() {
  Options options;
  options.on_request = echo_handler();
  options.websocket.max_message_bytes = 1000;
  options.websocket.on_message = [](std::string message, MessageReply reply) {
    if (message == "quiet") return reply(std::nullopt);
    if (message == "throw") throw std::runtime_error("boom");
    reply("echo:" + message);
  };
  return options;
}

TEST(WebSocket, AnswersMessagesAndStaysQuietWhenAsked) {
  TestServer server(ws_options());
  WsClient ws(server.port());
  HttpConnection http(server.port());  // HTTP on the same port meanwhile

  ws.send("one");
  EXPECT_EQ(ws.read(), "echo:one");
  ws.send("quiet");
  ws.send("throw");
  ws.send(std::string(1000, 'x'));  // exactly the limit
  EXPECT_EQ(ws.read(), "echo:" + std::string(1000, 'x'));
  EXPECT_EQ(http.request("GET", "/plain").body, "GET /plain ");
  ws.send("two");
  EXPECT_EQ(ws.read(), "echo:two");
  EXPECT_EQ(server.server().active_connections(), 2u);
  ws.close();
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 1; }));
}

TEST(WebSocket, OversizedMessageClosesWith1009ByDefault) {
  TestServer server(ws_options());
  WsClient ws(server.port());
  ws.send(std::string(1001, 'x'));
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), kCloseTooBig);
}

TEST(WebSocket, OversizedMessageAnsweredByTheHookKeepsTheConnection) {
  Options options = ws_options();
  options.websocket.on_message_too_big = [] { return std::optional<std::string>("too big"); };
  TestServer server(std::move(options));
  WsClient ws(server.port());
  ws.send(std::string(300 * 1024, 'x'));  // many reads' worth, all skipped
  EXPECT_EQ(ws.read(), "too big");
  ws.send("after");
  EXPECT_EQ(ws.read(), "echo:after");
}

// With room for two, the third message is not read before an answer goes out.
TEST(WebSocket, PendingMessagesAreBounded) {
  std::mutex mutex;
  std::vector<std::pair<std::string, MessageReply>> waiting;
  std::size_t most_waiting = 0;
  Options options;
  options.on_request = echo_handler();
  options.websocket.max_pending_messages = 2;
  options.websocket.on_message = [&](std::string message, MessageReply reply) {
    std::lock_guard lock(mutex);
    waiting.emplace_back(std::move(message), std::move(reply));
    most_waiting = std::max(most_waiting, waiting.size());
  };
  TestServer server(std::move(options));
  WsClient ws(server.port());
  for (int i = 1; i <= 5; ++i) ws.send("m" + std::to_string(i));

  const auto count = [&] {
    std::lock_guard lock(mutex);
    return waiting.size();
  };
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(wait_until([&] { return count() >= std::min<std::size_t>(2, 6 - i); }));
    std::pair<std::string, MessageReply> first("", MessageReply([](std::optional<std::string>) {}, std::nullopt));
    {
      std::lock_guard lock(mutex);
      first = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    EXPECT_EQ(first.first, "m" + std::to_string(i));
    first.second("a" + first.first);
    EXPECT_EQ(ws.read(), "a" + first.first);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(most_waiting, 2u);
}

TEST(WebSocket, StopClosesOpenSockets) {
  TestServer server(ws_options());
  WsClient ws(server.port());
  ws.send("x");
  EXPECT_EQ(ws.read(), "echo:x");
  server.server().stop();
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
}

}  // namespace
}  // namespace vl::http::test
