// HTTP/1.1 behaviour: keep-alive, early answers, handler failures, malformed
// requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/http/holding_server.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/tools.h"

namespace vl::http::test {
namespace {

// Only the echo handler is set, so every limit and timeout keeps its default and these tests see
// the server's usual behaviour.
Options echo_options() {
  Options options;
  options.on_request = echo_handler();
  return options;
}

// Four requests go over one HttpConnection; a single active connection at the end shows that none
// of them made the server open or keep a second one.
TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(echo_options());
  HttpConnection conn(server.port());

  const ClientResponse get = conn.request("GET", "/a?x=1");
  EXPECT_EQ(get.status, 200);
  // The echoed body is the method, the target with its query, a space and the request body, so a
  // request without a body ends in that space.
  EXPECT_EQ(get.body, "GET /a?x=1 ");
  EXPECT_TRUE(get.keep_alive);

  const ClientResponse post = conn.request("POST", "/b", "payload", {{"Content-Type", "application/json"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "POST /b payload");

  // HEAD: the length of the answer it would have had, and no body.
  const ClientResponse head = conn.request("HEAD", "/c");
  EXPECT_EQ(head.status, 200);
  ASSERT_NE(head.header("content-length"), nullptr);
  // The echo for "HEAD /c" would be "HEAD /c " of 8 bytes, so content-length must read "8" while
  // the body stays empty.
  EXPECT_EQ(*head.header("content-length"), std::to_string(std::string("HEAD /c ").size()));
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(conn.request("GET", "/d").body, "GET /d ");
  EXPECT_EQ(server.server().active_connections(), 1u);
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(echo_options());
  HttpConnection conn(server.port());
  // Both requests leave in one write, so the server must find the second in the bytes left over
  // after the first and answer the two in the order they came.
  conn.write(format_request("POST", "/1", "one") + format_request("POST", "/2", "two"));
  EXPECT_EQ(conn.read_response().body, "POST /1 one");
  EXPECT_EQ(conn.read_response().body, "POST /2 two");
}

// While an answer is worked on, the connection is read for a client that
// leaves; what that read takes belongs to the next request.
TEST(Http1, RequestsAfterAHeldAnswerAreServedWhole) {
  // Each case runs against a fresh HoldingServer, so the held() counts and responder indexes start
  // at zero.
  struct Case {
    const char* name;
    std::string second_body;
    bool sent_ahead;  // the second request comes before the first's answer
  };
  const std::vector<Case> cases = {
      {"after the answer", "two", false},
      {"sent ahead", "two", true},
      {"sent ahead, more than one read takes", std::string(20000, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingServer server;
    HttpConnection conn(server.port());
    const std::string second = format_request("POST", "/2", c.second_body);
    conn.write(format_request("POST", "/1", "one"));
    // Waiting until the first request is held makes sure that bytes sent ahead arrive only while
    // its answer is still pending.
    ASSERT_TRUE(wait_until([&] { return server.held() == 1; }));
    if (c.sent_ahead) conn.write(second);
    server.responder(0)(make_response(200, "text/plain", "first"));
    EXPECT_EQ(conn.read_response().body, "first");
    if (!c.sent_ahead) conn.write(second);
    ASSERT_TRUE(wait_until([&] { return server.held() == 2; }));
    // The held body must match what was sent; at 20000 bytes it spans more than one read, so every
    // byte taken while the first answer was worked on has to be kept for this request.
    EXPECT_EQ(server.body(1), c.second_body);
    server.responder(1)(make_response(200, "text/plain", "second"));
    EXPECT_EQ(conn.read_response().body, "second");
    // Bytes sent ahead are not a client that left.
    EXPECT_FALSE(server.responder(0).caller()->gone());
  }
}

TEST(Http1, AHeldAnswerWithConnectionCloseEndsTheConnection) {
  HoldingServer server;
  HttpConnection conn(server.port());
  // A request asking for Connection: close, whose answer is given only later through the held
  // responder.
  conn.write(format_request("GET", "/1", "", {{"Connection", "close"}}));
  ASSERT_TRUE(wait_until([&] { return server.held() == 1; }));
  server.responder(0)(make_response(200, "text/plain", "only"));
  const ClientResponse r = conn.read_response();
  EXPECT_EQ(r.body, "only");
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(conn.closed_by_server());
}

TEST(Http1, CurlReusesItsConnection) {
  TestServer server(echo_options());
  // curl fetches both URLs in one run and -w prints num_connects after each body, so "1" and then
  // "0" shows that the second transfer reused the first connection.
  const auto result = run_tool("curl", {"-sS", "-w", "|%{num_connects}\n", server.url("/x"), server.url("/y")},
                               [&] { return server.state(); });
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "GET /x |1\nGET /y |0\n");
}

TEST(Http1, ConnectionCloseAndHttp10CloseAfterTheAnswer) {
  TestServer server(echo_options());
  {
    HttpConnection conn(server.port());
    const ClientResponse r = conn.request("GET", "/", "", {{"Connection", "close"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(conn.closed_by_server());
  }
  {
    HttpConnection conn(server.port());
    // An HTTP/1.0 request without a keep-alive header, which is closed once its answer is written.
    conn.write("GET /old HTTP/1.0\r\n\r\n");
    const ClientResponse r = conn.read_response();
    EXPECT_EQ(r.body, "GET /old ");
    EXPECT_TRUE(conn.closed_by_server());
  }
}

TEST(Http1, AnswerFromAnotherThreadLater) {
  // Guards workers, since handlers push to it on the server's side while the test clears it at the
  // end.
  std::mutex mutex;
  std::vector<std::jthread> workers;
  Options options;
  options.on_request = [&](Request request, Responder respond) {
    std::lock_guard lock(mutex);
    // The handler returns at once and the answer comes from a separate thread, so the connection
    // must wait for a Responder that is called after the handler has ended.
    workers.emplace_back([request = std::move(request), respond]() {
      respond(make_response(202, "text/plain", "later " + request.target));
    });
  };
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  for (const char* target : {"/1", "/2", "/3"}) {
    const ClientResponse r = conn.request("GET", target);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, std::string("later ") + target);
  }
  std::lock_guard lock(mutex);
  // Clearing joins every jthread; doing it under the lock keeps a late handler from adding a
  // worker at the same moment.
  workers.clear();
}

TEST(Http1, FailingHandlersAnswer500AndTheConnectionGoesOn) {
  Options options;
  options.on_request = [](Request request, Responder respond) {
    // A thrown exception becomes a 500 answer, and the same connection then serves "/ok" with 200.
    if (request.target == "/throw") throw std::runtime_error("boom");
    // The Responder is dropped without ever being called; the test expects a 500 for this too, not
    // a hang, and the connection goes on.
    if (request.target == "/drop") return;  // never answers
    respond(make_response(200, "text/plain", "fine"));
  };
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  for (const char* target : {"/throw", "/drop"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(conn.request("GET", target).status, 500);
    const ClientResponse next = conn.request("GET", "/ok");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
  }
}

TEST(Http1, AnswerHeadersAreCleanedAndExtraHeadersAdded) {
  Options options;
  options.extra_headers = {{"access-control-allow-origin", "*"}, {"vary", "origin"}};
  options.on_request = sync_handler([](const Request&) {
    Response r = make_response(200, "text/plain", "abc");
    r.headers.push_back({"Vary", "mine"});
    r.headers.push_back({"Content-Length", "999"});          // the server frames the answer itself
    r.headers.push_back({"X-Split", "a\r\nInjected: yes"});  // never written
    return r;
  });
  TestServer server(std::move(options));
  HttpConnection conn(server.port());
  const ClientResponse r = conn.request("GET", "/");
  EXPECT_EQ(r.body, "abc");
  ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  // The handler's own Vary comes back rather than the extra header's "origin".
  EXPECT_EQ(*r.header("vary"), "mine");
  EXPECT_EQ(*r.header("content-length"), "3");
  EXPECT_EQ(r.header("x-split"), nullptr);
  EXPECT_EQ(r.header("injected"), nullptr);
}

// The head hook answers before any body is read: a request without a body
// keeps its connection, one whose body is on its way closes it.
TEST(Http1, HeadHookAnswersEarly) {
  // Counts the requests that get past the head hook; only the typed POST should, so it ends at 1.
  std::atomic<int> handled = 0;
  Options options;
  options.extra_headers = {{"x-extra", "1"}};
  // The hook sees only the head; a HeadDecision left without an answer lets the request go on to
  // on_request.
  options.on_head = [](const Request& head) {
    HeadDecision d;
    if (head.method != "POST")
      d.answer = make_response(405, "text/plain", "POST only\n");
    else if (!head.header("content-type"))
      d.answer = make_response(415, "text/plain", "JSON only\n");
    return d;
  };
  options.on_request = [&](Request, Responder respond) {
    ++handled;
    respond(make_response(200, "text/plain", "ok"));
  };
  TestServer server(std::move(options));

  HttpConnection conn(server.port());
  const ClientResponse get = conn.request("GET", "/");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  // A GET has no body left to skip, so the early 405 keeps the connection.
  EXPECT_TRUE(get.keep_alive);
  EXPECT_EQ(*get.header("x-extra"), "1");
  EXPECT_EQ(conn.request("POST", "/", "{}", {{"Content-Type", "application/json"}}).status, 200);

  // A 100000-byte body without Content-Type is refused at its head; since the body is still on its
  // way, the server closes the connection instead of reading it.
  const ClientResponse untyped = conn.request("POST", "/", std::string(100000, 'x'));
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "JSON only\n");
  EXPECT_FALSE(untyped.keep_alive);
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(handled.load(), 1);
}

// Decisions held by the test, which gives them from its own thread.
class HeldDecisions {
 public:
  // The returned hook records each head's target and HeadReply under the mutex and decides
  // nothing; the test decides later through take.
  AsyncHeadHandler handler() {
    return [this](const Request& head, HeadReply decide) {
      const std::lock_guard lock(mutex_);
      targets_.push_back(head.target);
      held_.push_back(std::move(decide));
    };
  }
  // The `i`-th head's target and decision, once it has come.
  std::pair<std::string, HeadReply> take(std::size_t i) {
    // Polls until the i-th head has come; if it never does, the failure is recorded and at() then
    // throws std::out_of_range.
    EXPECT_TRUE(wait_until([&] {
      const std::lock_guard lock(mutex_);
      return held_.size() > i;
    }));
    const std::lock_guard lock(mutex_);
    // Copies are returned, so the test can call the HeadReply outside the lock while the hook goes
    // on collecting heads.
    return {targets_.at(i), held_.at(i)};
  }

 private:
  // Guards both vectors, which the hook fills on the server's side and take reads on the test's
  // thread.
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<HeadReply> held_;
};

// The asynchronous head hook: the body is not read before the decision, a
// refusal goes out without it, and a request that passes may be handed to a
// handler of its own.
TEST(Http1, AsyncHeadDecisionComesBeforeTheBody) {
  HeldDecisions decisions;
  std::atomic<int> default_handled = 0;
  Options options;
  options.on_head_async = decisions.handler();
  options.on_request = [&](Request, Responder respond) {
    ++default_handled;
    respond(make_response(200, "text/plain", "default"));
  };
  TestServer server(std::move(options));

  // Refused on the head of a 10 MiB body that is never sent.
  HttpConnection refused(server.port());
  // The head announces 10 MiB of body, and none of it is ever sent; the refusal must not wait for
  // it.
  refused.write("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n");
  auto [target, decide] = decisions.take(0);
  EXPECT_EQ(target, "/big");
  HeadDecision no;
  no.answer = make_response(401, "text/plain", "who are you");
  // The decision is given from a thread of its own and joined, so the reply must work when called
  // away from the server's threads.
  std::thread([decide = decide, no]() mutable { decide(std::move(no)); }).join();
  const ClientResponse answer = refused.read_response();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "who are you");
  EXPECT_TRUE(refused.closed_by_server());

  // Passed to its own handler, which sees the body; the next request of the
  // connection goes to the default handler.
  HttpConnection passed(server.port());
  passed.write(format_request("POST", "/own", "hello", {}));
  auto [own_target, pass] = decisions.take(1);
  EXPECT_EQ(own_target, "/own");
  HeadDecision yes;
  // This handler takes over this one request only; the next request of the connection goes to the
  // default handler.
  yes.on_request = [](Request request, Responder respond) {
    respond(make_response(200, "text/plain", "own " + request.body));
  };
  std::thread([pass = pass, yes]() mutable { pass(std::move(yes)); }).join();
  const ClientResponse own = passed.read_response();
  EXPECT_EQ(own.body, "own hello");
  EXPECT_TRUE(own.keep_alive);
  passed.write(format_request("GET", "/next", "", {}));
  // An empty HeadDecision passes the request on to the default on_request, which is what brings
  // default_handled to exactly 1.
  decisions.take(2).second(HeadDecision{});
  EXPECT_EQ(passed.read_response().body, "default");
  EXPECT_EQ(default_handled.load(), 1);
}

// Each malformed request gets its answer and loses only its own connection.
TEST(Http1, MalformedRequestsEndOnlyTheirOwnConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"not http", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  Options options = echo_options();
  // With 8192 head bytes allowed, the 20000-byte X-Big header is over the limit and gets 431.
  options.max_header_bytes = 8192;
  TestServer server(std::move(options));
  // Opened and used before any bad request, so the test can show that an existing keep-alive
  // connection survives each one.
  HttpConnection bystander(server.port());
  EXPECT_EQ(bystander.request("GET", "/before").status, 200);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection bad(server.port());
    bad.write(c.bytes);
    EXPECT_EQ(bad.read_response().status, c.status);
    EXPECT_TRUE(bad.closed_by_server());
    // The connection opened earlier and new ones are served as before.
    EXPECT_EQ(bystander.request("GET", "/after").body, "GET /after ");
    HttpConnection fresh(server.port());
    EXPECT_EQ(fresh.request("GET", "/fresh").status, 200);
  }
}

TEST(Http1, ClientVanishingMidRequestDoesNotDisturbOthers) {
  TestServer server(echo_options());
  HttpConnection bystander(server.port());
  {
    HttpConnection gone(server.port());
    // Only 9 of the announced 100 body bytes are sent before the connection is destroyed at the
    // end of the block, so the server must drop it with a request half read.
    gone.write("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
  }
  // Only the bystander should remain once the server has noticed the vanished client.
  EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 1; }));
  EXPECT_EQ(bystander.request("GET", "/still").body, "GET /still ");
}

// No WebSocket message handler is set, so a complete upgrade request is treated as an ordinary GET
// and echoed with 200 instead of being switched with 101.
TEST(Http1, UpgradeWithoutMessageHandlerReachesTheRequestHandler) {
  TestServer server(echo_options());
  HttpConnection conn(server.port());
  const ClientResponse r = conn.request("GET", "/ws", "",
                                        {{"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /ws ");
}

}  // namespace
}  // namespace vl::http::test
