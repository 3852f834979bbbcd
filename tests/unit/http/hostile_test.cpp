// Clients that stall, trickle or flood: each deadline ends them, each
// connection stays within its byte budget by the server's own count, and an
// honest caller is still served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/ws_client.h"

namespace vl::http::test {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kBudget = 2 * 1024 * 1024;
constexpr std::size_t kAnswerSize = 256 * 1024;

// Small deadlines and budgets, so that the tests take a fraction of a second.
Options hostile_options() {
  Options options;
  options.max_header_bytes = 8 * 1024;
  options.max_body_bytes = 256 * 1024;
  options.max_connection_bytes = kBudget;
  options.answer_reserve_bytes = kAnswerSize;
  options.timeouts.head = milliseconds(300);
  options.timeouts.body = milliseconds(300);
  options.timeouts.idle = milliseconds(300);
  options.timeouts.write = milliseconds(500);
  options.websocket.idle_timeout = milliseconds(300);
  options.on_request = sync_handler([](const Request& r) {
    if (r.target == "/big") return make_response(200, "text/plain", std::string(kAnswerSize, 'b'));
    return make_response(200, "text/plain", "ok " + r.target);
  });
  return options;
}

void expect_honest_call_served(std::uint16_t port) {
  HttpConnection honest(port);
  const ClientResponse r = honest.request("GET", "/honest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok /honest");
}

// --- WebSocket by hand ---

std::string ws_upgrade() {
  return "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked text frame, as a client must send it.
std::string ws_text(std::string_view text) {
  std::string f = "\x81";
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size());
  }
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

Options echoing_websocket(Options options) {
  options.websocket.on_message = [](std::string message, MessageReply reply) {
    if (message == "big") {
      reply(std::string(kAnswerSize, 'w'));
    } else {
      reply("echo " + message);
    }
  };
  return options;
}

TEST(Deadlines, StalledAndSlowClientsAreEndedAndOthersServed) {
  struct Case {
    const char* name;
    std::string sent;
    bool trickle;  // then one more head byte every 50 ms, each gap well inside the deadline
    int status;    // the answer expected before the close; 0: none
  };
  const std::vector<Case> cases = {
      {"connects and sends nothing", "", false, 0},
      {"half a head, then nothing", "GET / HTTP/1.1\r\nHost: x\r\n", false, 408},
      {"a head trickled byte by byte", "GET / HTTP/1.1\r\nX-Slow: ", true, 408},
      {"a body that stops arriving", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nsome", false, 408},
      {"HTTP/2 preface cut short", "PRI * HTTP/2.0\r\n", false, 0},
  };
  TestServer server(hostile_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    if (!c.sent.empty()) conn.write(c.sent);
    if (c.trickle) {
      for (int i = 0; i < 20 && conn.try_write("a"); ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    if (c.status != 0) {
      const ClientResponse r = conn.read_response();
      EXPECT_EQ(r.status, c.status);
      EXPECT_FALSE(r.keep_alive);
    }
    EXPECT_TRUE(conn.closed_by_server());
  }
  expect_honest_call_served(server.port());
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
}

TEST(Deadlines, IdleKeepAliveAndIdleHttp2AreClosed) {
  TestServer server(hostile_options());
  {
    HttpConnection conn(server.port());
    EXPECT_EQ(conn.request("GET", "/first").status, 200);
    EXPECT_TRUE(conn.closed_by_server());
  }
  {
    // An HTTP/2 connection with no stream is told GOAWAY, then closed.
    HttpConnection conn(server.port());
    conn.write(std::string(kPreface) + h2_frame(0x4, 0, 0, ""));
    const std::optional<std::string> bytes = conn.read_to_end();
    ASSERT_TRUE(bytes.has_value());
    const std::vector<int> types = h2_frame_types(*bytes);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 0x7) << "the last frame is GOAWAY";
  }
  {
    // A stream whose body never comes gets 408, then the connection GOAWAY.
    HttpConnection conn(server.port());
    conn.write(std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_get(1, false, /*more=*/true));
    const std::optional<std::string> bytes = conn.read_to_end();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(bytes->find("Request timeout"), std::string::npos);
    const std::vector<int> types = h2_frame_types(*bytes);
    EXPECT_NE(std::find(types.begin(), types.end(), 0x7), types.end()) << "a GOAWAY";
  }
  {
    // An HTTP/2 connection is not idle while a request is answered on it.
    HttpConnection conn(server.port());
    conn.write(std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_get(1, false));
    const std::optional<std::string> bytes = conn.read_to_end();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(bytes->find("ok /"), std::string::npos);
  }
}

TEST(Deadlines, AnswersTheClientDoesNotReadEndTheConnection) {
  std::atomic<bool> answered{false};
  Options options = hostile_options();
  // More than the system's socket buffers take, so that the write blocks.
  // Made before the clock runs: under ThreadSanitizer on a loaded machine,
  // filling it takes seconds of the time the close is waited for.
  std::string large(64 * 1024 * 1024, 'z');
  options.on_request = sync_handler([&](const Request& r) {
    if (r.target != "/") return make_response(200, "text/plain", "ok " + r.target);
    answered = true;
    return make_response(200, "text/plain", std::move(large));
  });
  options.max_connection_bytes = 80 * 1024 * 1024;
  // Only the write deadline is under test; the request must not meet the
  // head's first on a slow machine.
  options.timeouts.head = std::chrono::seconds(20);
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  conn.write(format_request("GET", "/", ""));
  ASSERT_TRUE(wait_until([&] { return answered.load(); }));
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
  expect_honest_call_served(server.port());
}

TEST(Deadlines, IdleWebSocketGetsACloseFrame) {
  Options options = echoing_websocket(hostile_options());
  // Only the idle deadline is under test: a slow machine must not have the
  // head's end the upgrade first.
  options.timeouts.head = std::chrono::seconds(20);
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  // The message comes with the upgrade, so it is there before the idle time
  // starts, however late the server gets to it.
  conn.write(ws_upgrade() + ws_text("hi"));
  const std::optional<std::string> bytes = conn.read_to_end();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(bytes->starts_with("HTTP/1.1 101")) << *bytes;
  const std::string frames = bytes->substr(bytes->find("\r\n\r\n") + 4);
  const std::string echo =
      "\x81\x07"
      "echo hi";
  ASSERT_TRUE(frames.starts_with(echo)) << frames;
  // Then a close frame saying 1001, and the end of the connection.
  const std::string close = frames.substr(echo.size());
  ASSERT_GE(close.size(), 4u);
  EXPECT_EQ(close[0], '\x88');
  EXPECT_EQ((static_cast<unsigned char>(close[2]) << 8) | static_cast<unsigned char>(close[3]), 1001);
}

TEST(Budgets, EndlessChunkLinesAreRefusedWithinTheBudget) {
  struct Case {
    const char* name;
    std::string start;
    std::string filler;  // repeated without end
    std::vector<int> statuses;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunk extension", chunked + "1;x=", std::string(64 * 1024, 'a'), {400}},
      {"trailer lines", chunked + "1\r\na\r\n0\r\n", "X-T: " + std::string(100, 't') + "\r\n", {400, 431}},
      {"header lines", "GET / HTTP/1.1\r\n", "X-H: " + std::string(100, 'h') + "\r\n", {431}},
  };
  TestServer server(hostile_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    conn.write(c.start);
    std::string piece;
    while (piece.size() < 64 * 1024) piece += c.filler;
    for (std::size_t sent = 0; sent < 8 * 1024 * 1024 && conn.try_write(piece); sent += piece.size()) {
    }
    const ClientResponse r = conn.read_response();
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end()) << r.status;
    EXPECT_FALSE(r.keep_alive);
    expect_honest_call_served(server.port());
  }
  EXPECT_LE(server.server().peak_connection_bytes(), kBudget);
}

TEST(Budgets, WebSocketClientThatNeverReadsStaysWithinTheBudget) {
  std::atomic<int> answered{0};
  Options options = echoing_websocket(hostile_options());
  auto inner = options.websocket.on_message;
  options.websocket.on_message = [&, inner](std::string message, MessageReply reply) {
    ++answered;
    inner(std::move(message), std::move(reply));
  };
  TestServer server(std::move(options));

  HttpConnection flood(server.port());
  std::string frames;
  for (int i = 0; i < 200; ++i) frames += ws_text("big");
  // The first frame comes in the same write as the upgrade request.
  flood.write(ws_upgrade() + frames);
  ASSERT_TRUE(wait_until([&] { return answered.load() > 0; }));

  {
    WsClient honest(server.port());
    honest.send("hello");
    EXPECT_EQ(honest.read(), "echo hello");
    honest.close();
  }
  expect_honest_call_served(server.port());

  // The answers stop moving, so the write deadline ends the flood.
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
  EXPECT_LT(answered.load(), 200 + 1);
  EXPECT_LE(server.server().peak_connection_bytes(), kBudget);
}

TEST(Budgets, Http2ClientWithNoWindowStaysWithinTheBudget) {
  std::atomic<int> answered{0};
  Options options = hostile_options();
  auto inner = options.on_request;
  options.on_request = [&, inner](Request request, Responder respond) {
    ++answered;
    inner(std::move(request), std::move(respond));
  };
  TestServer server(std::move(options));

  // A window of 0 for every stream: no answer body can ever be sent.
  HttpConnection flood(server.port());
  std::string bytes = std::string(kPreface) + h2_frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  for (std::uint32_t stream = 1; stream < 200; stream += 2) bytes += h2_get(stream, true);
  flood.write(bytes);
  ASSERT_TRUE(wait_until([&] { return answered.load() > 0; }));
  expect_honest_call_served(server.port());

  // Further streams waited for room instead of queueing answers; then the
  // answers' write deadline ended the connection.
  EXPECT_TRUE(flood.read_to_end().has_value());
  EXPECT_LT(answered.load(), 100);
  // The stream heads come in before any room is checked; they are small.
  EXPECT_LE(server.server().peak_connection_bytes(), kBudget + 16 * 1024);
}

TEST(WebSocketFrames, LeftoverBytesNoServerHeaderAndOverlongLengths) {
  TestServer server(echoing_websocket(hostile_options()));
  {
    HttpConnection conn(server.port());
    conn.write(ws_upgrade() + ws_text("early"));
    const ClientResponse r = conn.read_response(/*to_head=*/true);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.header("server"), nullptr);
    const std::string answer = "echo early";
    EXPECT_EQ(conn.read_exactly(2 + answer.size()), "\x81" + std::string(1, char(answer.size())) + answer);
  }
  {
    HttpConnection conn(server.port());
    conn.write(ws_upgrade());
    EXPECT_EQ(conn.read_response(true).status, 101);
    // A 64-bit length with its top bit set.
    conn.write(std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01\x01\x02\x03\x04", 14));
    EXPECT_TRUE(conn.closed_by_server());
  }
}

}  // namespace
}  // namespace vl::http::test
