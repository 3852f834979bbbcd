// A client that resets its connection while its request waits for a head
// decision or an answer frees what the connection holds at once, not when the
// decision or answer comes, but for what the request's handler holds; one that
// only half-closes still gets its answer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {

// Large enough that the request counts in the server's shared total.
constexpr std::size_t kLargeHeader = 8000;

// A GET of "/" with one header of kLargeHeader bytes, as one HEADERS frame.
std::string h2_large_get(std::uint32_t stream) {
  std::string block = "\x82\x84\x86";
  block += std::string("\x01\x01x", 3);
  // A literal field with a new name; the value's length in HPACK's integer form.
  block += std::string("\x00\x07x-large", 9);
  block += static_cast<char>(0x7f);
  std::size_t rest = kLargeHeader - 0x7f;
  for (; rest >= 0x80; rest >>= 7) block += static_cast<char>(0x80 | (rest & 0x7f));
  block += static_cast<char>(rest);
  block += std::string(kLargeHeader, 'v');
  return h2_frame(0x1, 0x5, stream, block);
}

// Holds every head decision and every request until the test gives them.
class Pending {
 public:
  Options options() {
    Options o;
    o.on_head_async = [this](const Request&, HeadReply decide) {
      const std::lock_guard lock(mutex_);
      decisions_.push_back(std::move(decide));
    };
    o.on_request = [this](Request, Responder respond) {
      const std::lock_guard lock(mutex_);
      answers_.push_back(std::move(respond));
    };
    return o;
  }
  bool wait_for_decision() {
    return wait_until([&] {
      const std::lock_guard lock(mutex_);
      return !decisions_.empty();
    });
  }
  bool wait_for_request() {
    return wait_until([&] {
      const std::lock_guard lock(mutex_);
      return !answers_.empty();
    });
  }
  void decide() {
    HeadReply decide = take(decisions_);
    decide(HeadDecision{});
  }
  void answer() {
    Responder respond = take(answers_);
    respond(make_response(200, "text/plain", "late"));
  }

 private:
  template <typename T>
  T take(std::vector<T>& from) {
    const std::lock_guard lock(mutex_);
    T first = from.front();
    from.erase(from.begin());
    return first;
  }

  std::mutex mutex_;
  std::vector<HeadReply> decisions_;
  std::vector<Responder> answers_;
};

TEST(ClientReset, FreesWhatTheConnectionHoldsAtOnce) {
  enum class Stage { decision, answer };
  enum class Leave { reset, half_close };
  struct Case {
    const char* name;
    bool h2;
    Stage stage;
    Leave leave;
    bool post;          // a POST whose body is still to come, else a GET
    std::string ahead;  // sent once the request waits, before the client leaves
  };
  const std::vector<Case> cases = {
      {"http1, decision pending, reset", false, Stage::decision, Leave::reset, false, ""},
      {"http1, answer pending, reset", false, Stage::answer, Leave::reset, false, ""},
      {"http1, decision pending, body sent, reset", false, Stage::decision, Leave::reset, true,
       std::string(20000, 'b')},
      {"http1, answer pending, next request sent, reset", false, Stage::answer, Leave::reset, false,
       format_request("GET", "/next", "")},
      {"h2, decision pending, reset", true, Stage::decision, Leave::reset, false, ""},
      {"h2, answer pending, reset", true, Stage::answer, Leave::reset, false, ""},
      {"http1, decision pending, half-closed", false, Stage::decision, Leave::half_close, false, ""},
      {"http1, answer pending, half-closed", false, Stage::answer, Leave::half_close, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending;
    TestServer server(pending.options());
    const auto idle = [&] { return server.server().held_bytes() == 0 && server.server().active_connections() == 0; };
    HttpConnection conn(server.port());
    if (c.h2) {
      conn.write(std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_large_get(1));
    } else if (c.post) {
      conn.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nX-Large: " + std::string(kLargeHeader, 'v') +
                 "\r\n\r\n");
    } else {
      conn.write(format_request("GET", "/", "", {{"X-Large", std::string(kLargeHeader, 'v')}}));
    }
    ASSERT_TRUE(pending.wait_for_decision());
    if (c.stage == Stage::answer) {
      pending.decide();
      ASSERT_TRUE(pending.wait_for_request());
    }
    conn.write(c.ahead);
    ASSERT_GT(server.server().held_bytes(), 0u);

    if (c.leave == Leave::reset) {
      conn.send_reset();
      // A request with its handler stays counted, its head and its answer's
      // room, until the handler lets it go; the rest is free at once.
      const std::size_t kept = c.stage == Stage::answer ? Options{}.answer_reserve_bytes : 0;
      const auto left = [&] {
        const std::size_t held = server.server().held_bytes();
        return server.server().active_connections() == 0 && held >= kept && held <= kept + 2 * kLargeHeader;
      };
      EXPECT_TRUE(wait_until(left)) << server.state();
      // What comes after the client left goes nowhere.
      if (c.stage == Stage::decision) {
        pending.decide();
      } else {
        pending.answer();
      }
      EXPECT_TRUE(wait_until(idle)) << server.state();
      continue;
    }
    conn.close_sending();
    if (c.stage == Stage::decision) {
      pending.decide();
      ASSERT_TRUE(pending.wait_for_request());
    }
    pending.answer();
    const ClientResponse answer = conn.read_response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
    EXPECT_TRUE(wait_until(idle)) << server.state();
  }
}

}  // namespace
}  // namespace vl::http::test
