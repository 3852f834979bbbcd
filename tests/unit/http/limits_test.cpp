// The body limit, the connection limit, starting and stopping.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/tools.h"

namespace vl::http::test {
namespace {

// The expected "got 1000" and "/at 1000" texts depend on this value.
constexpr std::size_t kLimit = 1000;

// The 413 body is built from the head alone and names the target. on_head lowers the limit to 10
// bytes for /small only.
Options limited_options() {
  Options options;
  options.max_body_bytes = kLimit;
  options.on_request = sync_handler(
      [](const Request& r) { return make_response(200, "text/plain", "got " + std::to_string(r.body.size())); });
  options.on_body_too_large = [](const Request& head) {
    return make_response(413, "application/json", "{\"too_big\":\"" + head.target + "\"}");
  };
  options.on_head = [](const Request& head) {
    HeadDecision d;
    if (head.target == "/small") d.max_body_bytes = 10;
    return d;
  };
  return options;
}

// Builds a raw chunked POST whose body is split into pieces of piece bytes, the last one possibly
// shorter. For example, size 1000 with piece 300 gives chunks of sizes 12c, 12c, 12c and 64 (300,
// 300, 300 and 100) and then the terminating "0" chunk.
std::string chunked(const std::string& target, std::size_t size, std::size_t piece) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char hex[32];
  for (std::size_t sent = 0; sent < size; sent += piece) {
    const std::size_t n = std::min(piece, size - sent);
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    text += hex + std::string(n, 'c') + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// Raw request bytes and the answer they must get.
struct BodyCase {
  const char* name;
  std::string bytes;
  int status;
  std::string body;
};

// Each case on a connection of its own; `more` checks what the test expects
// beyond the status and body (how the connection ends).
void run_cases(TestServer& server, const std::vector<BodyCase>& cases,
               const std::function<void(const BodyCase&, const ClientResponse&, HttpConnection&)>& more) {
  // Each case gets a fresh connection because a 413 answer closes its connection. Only one answer
  // is read per case.
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    conn.write(c.bytes);
    const ClientResponse r = conn.read_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    more(c, r, conn);
  }
}

TEST(BodyLimit, AnswersAtTheLimitAnd413Beyond) {
  // "one byte over" sends 1001 bytes. A Content-Length of 99999999999 must be refused from the
  // header alone, because the body never comes. 8 << 20 is 8 MiB. A chunked body reveals its size
  // only as chunks arrive: 1200 bytes here, in four chunks. /small sends 11 bytes against its own
  // limit of 10.
  const std::vector<BodyCase> cases = {
      {"exactly the limit", format_request("POST", "/", std::string(kLimit, 'a')), 200, "got 1000"},
      {"one byte over", format_request("POST", "/over", std::string(kLimit + 1, 'a')), 413, "{\"too_big\":\"/over\"}"},
      // More than the socket buffers hold: the client is still writing when the
      // answer comes, and must be able to finish and read it.
      {"far over, sent in full", format_request("POST", "/flood", std::string(8 << 20, 'f')), 413,
       "{\"too_big\":\"/flood\"}"},
      {"declared far over, body never sent", "POST /huge HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413,
       "{\"too_big\":\"/huge\"}"},
      {"chunked at the limit", chunked("/", kLimit, 300), 200, "got 1000"},
      {"chunked over", chunked("/chunks", kLimit + 200, 300), 413, "{\"too_big\":\"/chunks\"}"},
      {"own limit of the request", format_request("POST", "/small", "12345678901"), 413, "{\"too_big\":\"/small\"}"},
  };
  TestServer server(limited_options());
  // A refusal must carry on_body_too_large's content type and close the connection, while an
  // accepted body leaves the connection open.
  run_cases(server, cases, [](const BodyCase& c, const ClientResponse& r, HttpConnection& conn) {
    if (c.status == 413) {
      EXPECT_EQ(*r.header("content-type"), "application/json");
      EXPECT_TRUE(conn.closed_by_server());
    } else {
      EXPECT_TRUE(r.keep_alive);
    }
  });
}

// curl sends large bodies after "Expect: 100-continue": an accepted body is
// let in with "100 Continue", a refused one gets its 413 without being sent.
TEST(BodyLimit, CurlWithLargeBodies) {
  // With a 3 MiB limit, the 2 MiB file fits (2 × 1024 × 1024 = 2097152 bytes) and the 5 MiB file
  // does not.
  Options options = limited_options();
  options.max_body_bytes = 3 * 1024 * 1024;
  TestServer server(std::move(options));
  vl::test::TempDir dir;
  const auto write_file = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir.path() / name) << std::string(size, 'z');
    return "@" + (dir.path() / name).string();
  };
  const std::string fits = write_file("fits", 2 * 1024 * 1024);
  const std::string over = write_file("over", 5 * 1024 * 1024);

  auto ok = run_tool("curl", {"-sS", "-v", "-w", "|%{http_code}", "--data-binary", fits, server.url("/up")},
                     [&] { return server.state(); });
  ASSERT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out, "got 2097152|200");
  // -v writes curl's trace to stderr, where "< " marks received lines. Finding "100 Continue"
  // there shows the server invited the body.
  EXPECT_NE(ok.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << ok.err;

  auto refused = run_tool("curl", {"-sS", "-w", "|%{http_code}", "--data-binary", over, server.url("/up")},
                          [&] { return server.state(); });
  ASSERT_EQ(refused.exit_status, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"too_big\":\"/up\"}|413");

  // Without Expect the body is already on its way when the answer comes.
  auto pushed =
      run_tool("curl", {"-sS", "-w", "|%{http_code}", "-H", "Expect:", "--data-binary", over, server.url("/up")},
               [&] { return server.state(); });
  EXPECT_EQ(pushed.out, "{\"too_big\":\"/up\"}|413") << pushed.err;
}

// Handed on instead of refused: the handler sees the request without its body
// and decides; the connection closes after its answer.
TEST(BodyLimit, OverLimitRequestsCanBeHandedOn) {
  // With deliver_over_limit, an oversized request reaches the handler with body_over_limit set
  // instead of getting on_body_too_large's 413. The handler turns that into a 401.
  Options options = limited_options();
  options.deliver_over_limit = true;
  options.on_request = sync_handler([](const Request& r) {
    return make_response(r.body_over_limit ? 401 : 200, "text/plain",
                         r.target + " " + std::to_string(r.body.size()) + (r.body_over_limit ? " over" : ""));
  });
  // "0 over" in every over-limit case shows that none of the oversized body is delivered, whether
  // it was declared, streamed or chunked.
  const std::vector<BodyCase> cases = {
      {"exactly the limit", format_request("POST", "/at", std::string(kLimit, 'a')), 200, "/at 1000"},
      {"one byte over", format_request("POST", "/over", std::string(kLimit + 1, 'a')), 401, "/over 0 over"},
      {"far over, sent in full", format_request("POST", "/flood", std::string(8 << 20, 'f')), 401, "/flood 0 over"},
      {"declared far over, never sent", "POST /huge HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 401,
       "/huge 0 over"},
      {"chunked over", chunked("/chunks", kLimit + 200, 300), 401, "/chunks 0 over"},
  };
  TestServer server(std::move(options));
  // Only the handed-on requests must close their connection; keep-alive after the 200 case is not
  // checked.
  run_cases(server, cases, [](const BodyCase& c, const ClientResponse&, HttpConnection& conn) {
    if (c.status == 401) {
      EXPECT_TRUE(conn.closed_by_server());
    }
  });
}

TEST(ConnectionLimit, OverTheLimitGetsTheGivenAnswer) {
  Options options;
  options.on_request = echo_handler();
  options.max_connections = 2;
  options.over_connection_limit = make_response(429, "text/plain", "Too many connections. Please try again later.");
  TestServer server(std::move(options));

  // Kept on the heap so that reset() can close it partway through the test and free a place.
  auto first = std::make_unique<HttpConnection>(server.port());
  HttpConnection second(server.port());
  EXPECT_EQ(first->request("GET", "/1").status, 200);
  EXPECT_EQ(second.request("GET", "/2").status, 200);
  // Polled until both connections are counted, so that the third one surely arrives over the
  // limit.
  ASSERT_TRUE(wait_until([&] { return server.server().active_connections() == 2; }));

  HttpConnection third(server.port());
  const ClientResponse refused = third.request("GET", "/3");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many connections. Please try again later.");
  EXPECT_EQ(*refused.header("content-type"), "text/plain");
  EXPECT_TRUE(third.closed_by_server());
  // The refused connection is never counted among the active ones.
  EXPECT_EQ(server.server().active_connections(), 2u);

  // The ones inside the limit are untouched, and a freed place is taken again.
  EXPECT_EQ(second.request("GET", "/again").status, 200);
  first.reset();
  // Once the count drops back to 1, a fourth connection fits inside the limit again.
  ASSERT_TRUE(wait_until([&] { return server.server().active_connections() == 1; }));
  HttpConnection fourth(server.port());
  EXPECT_EQ(fourth.request("GET", "/4").body, "GET /4 ");
}

TEST(ServerLifetime, PortZeroGivesAFreePortAndABusyPortFails) {
  Options options;
  options.on_request = echo_handler();
  TestServer server(options);
  // Port 0 asks the operating system for a free port; the server then reports the one it got.
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.server().address(), "127.0.0.1");

  options.port = server.port();
  // EXPECT_THROW makes sure that the constructor throws at all. The try block below then checks
  // the exact message, which it could not do alone, since it passes silently when nothing is
  // thrown.
  EXPECT_THROW(TestServer clash(options), std::runtime_error);
  try {
    TestServer clash(options);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "server did not start: Address already in use");
  }

  struct Case {
    std::string address;
    bool starts;
  };
  // An address that does not parse and an empty address fail to start, while a second loopback
  // address starts.
  for (const Case& c : std::vector<Case>{{"not an address", false}, {"127.0.0.2", true}, {"", false}}) {
    SCOPED_TRACE(c.address);
    Options o;
    o.on_request = echo_handler();
    o.address = c.address;
    // Stays true only if the constructor returns; that server is destroyed at the end of the try
    // block.
    bool started = true;
    try {
      TestServer s(o);
    } catch (const std::runtime_error&) {
      started = false;
    }
    EXPECT_EQ(started, c.starts);
  }
}

TEST(ServerLifetime, StopClosesTheListenerAndEveryConnection) {
  Options options;
  options.on_request = echo_handler();
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  EXPECT_EQ(conn.request("GET", "/").status, 200);

  server.server().stop();
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
  // Once the listener is closed, the HttpConnection constructor's connect throws, and wait_until
  // turns that into true.
  EXPECT_TRUE(wait_until([&] {
    try {
      HttpConnection late(server.port());
      return false;
    } catch (const std::exception&) {
      return true;  // refused: nothing listens any more
    }
  }));
  // A second stop() on an already stopped server must be harmless.
  server.server().stop();  // repeatable
}

}  // namespace
}  // namespace vl::http::test
