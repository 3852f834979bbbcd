// WebSocket on the HTTP port: answers, silence, oversized messages and the
// bound on messages waiting for their answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/ws_client.h"
#include "tests/unit/http/ws_frames.h"

namespace vl::http::test {
namespace {

// The standard WebSocket close code for a message larger than the receiver accepts.
constexpr int kCloseTooBig = 1009;

// Sets the message limit to 1000 bytes; the handler echoes with an "echo:" prefix, replies with
// nothing to "quiet" and throws on "throw".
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

  // Neither "quiet" nor the throwing handler sends anything, and the connection survives both: the
  // next read is the answer to the 1000-byte message.
  ws.send("one");
  EXPECT_EQ(ws.read(), "echo:one");
  ws.send("quiet");
  ws.send("throw");
  ws.send(std::string(1000, 'x'));  // exactly the limit
  EXPECT_EQ(ws.read(), "echo:" + std::string(1000, 'x'));
  EXPECT_EQ(http.request("GET", "/plain").body, "GET /plain ");
  ws.send("two");
  EXPECT_EQ(ws.read(), "echo:two");
  // One WebSocket and one plain HTTP connection; after the close only the HTTP one remains.
  EXPECT_EQ(server.server().active_connections(), 2u);
  ws.close();
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 1; }));
}

TEST(WebSocket, OversizedMessageClosesWith1009ByDefault) {
  TestServer server(ws_options());
  WsClient ws(server.port());
  ws.send(std::string(1001, 'x'));
  // A read of nullopt means the server closed the connection after sending its close code.
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), kCloseTooBig);
}

TEST(WebSocket, OversizedMessageAnsweredByTheHookKeepsTheConnection) {
  Options options = ws_options();
  options.websocket.on_message_too_big = [] { return std::optional<std::string>("too big"); };
  TestServer server(std::move(options));
  WsClient ws(server.port());
  // 300 KiB is far over the 1000-byte limit; the hook's text is the only answer, and the next
  // message is still echoed.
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
  // Each message's reply is parked instead of sent, and most_waiting records the largest number
  // parked at once.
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
    // Waits for as many parked messages as can exist: i = 1 waits for min(2, 5) = 2, and i = 5
    // waits for min(2, 1) = 1, since only m5 is left.
    ASSERT_TRUE(wait_until([&] { return count() >= std::min<std::size_t>(2, 6 - i); }));
    // The pair needs an initial MessageReply to be assigned over; its callback does nothing.
    std::pair<std::string, MessageReply> first("", MessageReply([](std::optional<std::string>) {}, std::nullopt));
    {
      std::lock_guard lock(mutex);
      first = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    EXPECT_EQ(first.first, "m" + std::to_string(i));
    // Answering frees a pending slot, which lets the server read the next of the five messages.
    first.second("a" + first.first);
    EXPECT_EQ(ws.read(), "a" + first.first);
  }
  std::lock_guard lock(mutex);
  // Five messages were sent at once, yet no more than two ever reached the handler without an
  // answer.
  EXPECT_EQ(most_waiting, 2u);
}

std::string upgrade_request() {
  return "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string close_frame(int code) {
  // 0x88 is a final close frame and 0x02 its two-byte payload, the code in big-endian order: 1009
  // gives the bytes 0x03 0xF1.
  return std::string("\x88\x02", 2) + static_cast<char>(code >> 8) + static_cast<char>(code & 0xff);
}

// Frames are refused by the length their header declares, before any payload
// is waited for: a close frame with the code the protocol gives, then the
// connection ends. With the hook, lengths over the message limit that can
// still be skipped are answered by it instead.
TEST(WebSocket, FramesDeclaringTooMuchGetACloseFrame) {
  struct Case {
    const char* name;
    bool hook;
    std::uint64_t declared;
    int close_code;  // 0: answered, the connection stays open
    std::string answer;
  };
  // Lengths with the top bit set are malformed and get 1002 even with the hook; valid lengths over
  // the limit get 1009 unless the hook answers, which here happens only for 2000 bytes.
  const std::vector<Case> cases = {
      {"2^63 bytes", false, std::uint64_t{1} << 63, 1002, ""},
      {"2^63 bytes, with the hook", true, std::uint64_t{1} << 63, 1002, ""},
      {"the largest length", false, ~std::uint64_t{0}, 1002, ""},
      {"one byte over the limit", false, 1001, 1009, ""},
      {"2^63 - 1 bytes, with the hook", true, (std::uint64_t{1} << 63) - 1, 1009, ""},
      {"more than can be skipped, with the hook", true, (std::uint64_t{64} << 20) + 1, 1009, ""},
      {"over the limit but skippable, with the hook", true, 2000, 0, "too big"},
      {"exactly the limit", false, 1000, 0, "echo:" + std::string(1000, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = ws_options();
    if (c.hook) options.websocket.on_message_too_big = [] { return std::optional<std::string>("too big"); };
    TestServer server(std::move(options));
    HttpConnection conn(server.port());
    conn.write(upgrade_request());
    ASSERT_EQ(conn.read_response(/*to_head=*/true).status, 101);
    conn.write(ws_frame_header(c.declared));
    // A refused frame is checked against the server's whole remaining output, so nothing may
    // follow the close frame before the connection ends.
    if (c.close_code != 0) {
      const std::optional<std::string> rest = conn.read_to_end();
      ASSERT_TRUE(rest.has_value()) << "the connection stays open";
      EXPECT_EQ(*rest, close_frame(c.close_code));
      continue;
    }
    conn.write(std::string(c.declared, 'p'));
    // A final text frame with its length inline below 126; otherwise 126 and a 16-bit big-endian
    // length follow, so the 1005-byte echo is 0x81 0x7E 0x03 0xED.
    const std::string expected =
        std::string("\x81", 1) + static_cast<char>(c.answer.size() < 126 ? c.answer.size() : 126) +
        (c.answer.size() < 126
             ? std::string()
             : std::string{static_cast<char>(c.answer.size() >> 8), static_cast<char>(c.answer.size() & 0xff)}) +
        c.answer;
    EXPECT_EQ(conn.read_exactly(expected.size()), expected);
    EXPECT_FALSE(conn.server_spoke()) << "still open, nothing more said";
  }
}

TEST(WebSocket, StopClosesOpenSockets) {
  TestServer server(ws_options());
  WsClient ws(server.port());
  ws.send("x");
  EXPECT_EQ(ws.read(), "echo:x");
  // The TestServer destructor calls stop() once more at teardown.
  server.server().stop();
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
}

}  // namespace
}  // namespace vl::http::test
