// Bodies that come too slowly: a byte now and then, each well inside the
// pause limit, or steadily but for too long. Each is ended with 408 (HTTP/2:
// 408 on the stream, then GOAWAY), while an honest body is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The pause limit stays far away: only the pace and the whole-request
// deadline can end these bodies.
Options paced_options() {
  Options options;
  options.timeouts.body = std::chrono::seconds(60);
  options.timeouts.body_grace = milliseconds(300);
  options.timeouts.body_min_rate = 2000;
  options.timeouts.request = milliseconds(1500);
  options.on_request = sync_handler(
      [](const Request& r) { return make_response(200, "text/plain", "got " + std::to_string(r.body.size())); });
  return options;
}

// An HTTP/2 DATA frame on stream 1 without END_STREAM.
std::string h2_data(std::string_view bytes) { return h2_frame(0x0, 0x0, 1, bytes); }

// HEADERS for POST / on stream 1, a body to follow.
std::string h2_post_head() {
  std::string block = "\x83\x84\x86";    // :method POST, :path /, :scheme http
  block += std::string("\x01\x01x", 3);  // :authority x
  return h2_frame(0x1, 0x4, 1, block);
}

struct Case {
  const char* name;
  bool http2;
  std::size_t piece;  // sent every `every` until the server speaks
  milliseconds every;
  std::size_t body;  // the body's declared size (HTTP/1.1)
  bool served;       // an answer of 200 instead of 408
};

TEST(SlowBodies, ArePacedAndBoundedAsAWholeWhileHonestOnesAreRead) {
  const std::vector<Case> cases = {
      {"HTTP/1.1, a byte at a time", false, 1, milliseconds(50), 100000, false},
      {"HTTP/1.1, fast enough but never ending in time", false, 1024, milliseconds(50), 1 << 20, false},
      {"HTTP/1.1, a body sent at once", false, 64 * 1024, milliseconds(0), 64 * 1024, true},
      {"HTTP/2, a DATA byte at a time", true, 1, milliseconds(50), 0, false},
      {"HTTP/2, fast enough but never ending in time", true, 1024, milliseconds(50), 0, false},
  };
  TestServer server(paced_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    if (c.http2) {
      conn.write(std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_post_head());
    } else {
      conn.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n");
    }
    // Sends until the server answers, within a deadline far past the
    // server's own; the pieces keep inside the pause limit throughout.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    if (c.http2) {
      // The server speaks first over HTTP/2 (its SETTINGS): the pieces go
      // from a thread of their own while its bytes are read to the end.
      std::atomic<bool> done{false};
      std::thread dripper([&] {
        while (!done && Clock::now() < give_up && conn.try_write(h2_data(std::string(c.piece, 'd')))) {
          std::this_thread::sleep_for(c.every);
        }
      });
      const std::optional<std::string> bytes = conn.read_to_end();
      done = true;
      dripper.join();
      ASSERT_TRUE(bytes.has_value());
      EXPECT_NE(bytes->find("Request timeout"), std::string::npos);
      const std::vector<int> types = h2_frame_types(*bytes);
      EXPECT_NE(std::find(types.begin(), types.end(), 0x7), types.end()) << "a GOAWAY";
      continue;
    }
    std::size_t sent = 0;
    while (!conn.server_spoke() && Clock::now() < give_up && sent < c.body) {
      const std::string piece(std::min(c.piece, c.body - sent), 'd');
      if (!conn.try_write(piece)) break;
      sent += piece.size();
      std::this_thread::sleep_for(c.every);
    }
    const ClientResponse r = conn.read_response();
    if (c.served) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got " + std::to_string(c.body));
      continue;
    }
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "Request timeout");
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(conn.closed_by_server());
    EXPECT_LT(sent, c.body);
  }
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
}

}  // namespace
}  // namespace vl::http::test
