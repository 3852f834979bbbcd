// HTTP/2 with prior knowledge, driven by real clients (curl and nghttp).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/tools.h"

namespace vl::http::test {
namespace {

// Builds options whose handler answers with one line: method, target, body, the host and
// content-type headers ("-" when absent) and whether the request came over HTTP/2. A test can then
// check everything the server parsed with a single string comparison. Each answer also carries the
// extra header x-extra: 1.
Options describing_options() {
  Options options;
  options.extra_headers = {{"x-extra", "1"}};
  options.on_request = sync_handler([](const Request& r) {
    const std::string* host = r.header("host");
    const std::string* type = r.header("content-type");
    return make_response(200, "text/plain",
                         r.method + " " + r.target + " " + r.body + " host=" + (host ? *host : "-") +
                             " type=" + (type ? *type : "-") + " h2=" + (r.version == Version::http2 ? "yes" : "no"));
  });
  return options;
}

TEST(Http2, CurlPriorKnowledgeRequestAndAnswer) {
  TestServer server(describing_options());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const auto post = run_tool("curl",
                             {"-sS", "--http2-prior-knowledge", "-w", "|%{http_version}|%{http_code}", "-H",
                              "Content-Type: application/json", "--data-binary", "{\"a\":1}", server.url("/rpc?x=1")},
                             [&] { return server.state(); });
  ASSERT_EQ(post.exit_status, 0) << post.err;
  EXPECT_EQ(post.out, "POST /rpc?x=1 {\"a\":1} host=" + host + " type=application/json h2=yes|2|200");

  // HEAD: the headers of the answer, the extra ones included, and no body.
  const auto head =
      run_tool("curl", {"-sS", "--http2-prior-knowledge", "-I", server.url("/h")}, [&] { return server.state(); });
  ASSERT_EQ(head.exit_status, 0) << head.err;
  // HEAD sends no body, but content-length must equal the size of the body a GET would have had.
  // That is the describing text with an empty body, which is why two spaces stand between "/h" and
  // "host=".
  const std::string expected_length = std::to_string(std::string("HEAD /h  host=" + host + " type=- h2=yes").size());
  EXPECT_NE(head.out.find("HTTP/2 200"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("content-length: " + expected_length), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("x-extra: 1"), std::string::npos) << head.out;

  // The same port still speaks HTTP/1.1.
  HttpConnection conn(server.port());
  EXPECT_EQ(conn.request("GET", "/one").body, "GET /one  host=127.0.0.1 type=- h2=no");
}

// Three streams on one connection are in the handler together and are answered
// in the reverse order of arrival.
TEST(Http2, SeveralStreamsOnOneConnectionAnsweredOutOfOrder) {
  // Guards waiting, which server threads fill and the test thread drains.
  std::mutex mutex;
  std::vector<std::pair<std::string, Responder>> waiting;
  Options options;
  // The handler answers nothing itself. It parks each stream's Responder, so all three streams
  // stay open at the same time until the test answers them.
  options.on_request = [&](Request request, Responder respond) {
    std::lock_guard lock(mutex);
    waiting.emplace_back(request.target, std::move(respond));
  };
  // Each stream in the handler holds room for its answer; room for three.
  options.answer_reserve_bytes = 1024;
  TestServer server(std::move(options));

  // nghttp runs on its own thread because it blocks until all three answers arrive, and those come
  // only after this thread answers below.
  auto client = std::async(std::launch::async, [&] {
    return run_tool("nghttp", {server.url("/a"), server.url("/b"), server.url("/c")}, [&] { return server.state(); });
  });
  const bool all_in = wait_until([&] {
    std::lock_guard lock(mutex);
    return waiting.size() == 3;
  });
  EXPECT_TRUE(all_in);
  // A single connection shows that nghttp sent the three URLs as streams of one connection rather
  // than opening three connections.
  EXPECT_EQ(server.server().active_connections(), 1u);
  {
    std::lock_guard lock(mutex);
    // Walking the vector backwards answers /c first, then /b, then /a.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
      it->second(make_response(200, "text/plain", "[" + it->first + "]"));
    }
    waiting.clear();
  }
  const auto result = client.get();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Only the presence of each body is checked, not the order of the bodies in the output.
  for (const char* body : {"[/a]", "[/b]", "[/c]"}) EXPECT_NE(result.out.find(body), std::string::npos) << result.out;
}

// The limit is 100 KiB, over-limit bodies get a 413, and on_head refuses any PUT with a 405 from
// its head alone.
TEST(Http2, BodyLimitAndEarlyAnswers) {
  Options options = describing_options();
  options.max_body_bytes = 100 * 1024;
  options.on_body_too_large = [](const Request&) { return make_response(413, "text/plain", "too big"); };
  options.on_head = [](const Request& head) {
    HeadDecision d;
    if (head.method == "PUT") d.answer = make_response(405, "text/plain", "no PUT");
    return d;
  };
  TestServer server(std::move(options));
  vl::test::TempDir dir;
  // Writes a file of size bytes and returns "@path", the curl syntax that makes --data-binary read
  // the body from that file.
  const auto write_file = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir.path() / name) << std::string(size, 'q');
    return "@" + (dir.path() / name).string();
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_end;
  };
  // 102400 bytes is exactly the limit and 3 MiB is far over it. The 1 MiB PUT is also over the
  // limit yet expects 405, which shows that the head decision wins over the body limit.
  const std::vector<Case> cases = {
      {"exactly the limit", {"--data-binary", write_file("fits", 100 * 1024)}, "h2=yes|200"},
      {"over the limit", {"--data-binary", write_file("over", 3 * 1024 * 1024)}, "too big|413"},
      {"answered at the head", {"-X", "PUT", "--data-binary", write_file("put", 1024 * 1024)}, "no PUT|405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status follows the body, so only the end of the output is compared. For the 200 case
    // that end is the "h2=yes" closing the describing text.
    std::vector<std::string> args = {"-sS", "--http2-prior-knowledge", "-w", "|%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(server.url("/up"));
    const auto result = run_tool("curl", args, [&] { return server.state(); });
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Keeps the substr below from going out of range when the output is shorter than the expected
    // end.
    ASSERT_GE(result.out.size(), c.expected_end.size());
    EXPECT_EQ(result.out.substr(result.out.size() - c.expected_end.size()), c.expected_end);
  }
}

// The asynchronous head hook over HTTP/2, decided on another thread: a
// refusal ends the stream without the body; a body larger than the stream's
// first window still arrives whole once the request is let through.
TEST(Http2, AsyncHeadDecision) {
  Options options = describing_options();
  // The decision reaches the server through decide, called from a detached thread after the hook
  // has returned. For any target other than /refused, d.on_request handles that one request and
  // answers "own" followed by the body size.
  options.on_head_async = [](const Request& head, HeadReply decide) {
    HeadDecision d;
    if (head.target == "/refused") {
      d.answer = make_response(401, "text/plain", "refused");
    } else {
      d.on_request = [](Request request, Responder respond) {
        respond(make_response(200, "text/plain", "own " + std::to_string(request.body.size())));
      };
    }
    // decide and d are moved into the thread so that they outlive the hook. The thread is never
    // joined.
    std::thread([decide = std::move(decide), d = std::move(d)]() mutable { decide(std::move(d)); }).detach();
  };
  TestServer server(std::move(options));
  vl::test::TempDir dir;
  // A 1 MiB body; "own 1048576" in the expected answer shows that every byte arrived.
  std::ofstream(dir.path() / "body") << std::string(1024 * 1024, 'q');
  const std::string body = "@" + (dir.path() / "body").string();
  struct Case {
    const char* path;
    std::string expected;
  } const cases[] = {{"/refused", "refused|401"}, {"/passed", "own 1048576|200"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = run_tool(
        "curl", {"-sS", "--http2-prior-knowledge", "-w", "|%{http_code}", "--data-binary", body, server.url(c.path)});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.expected);
  }
}

// A protocol error on one connection must close only that connection. An HTTP/1.1 connection
// opened earlier keeps working, and a fresh HTTP/2 client still gets a 200.
TEST(Http2, BrokenFramesEndOnlyTheirConnection) {
  TestServer server(describing_options());
  // Served first, so that this connection is already established before the broken one is opened.
  HttpConnection bystander(server.port());
  EXPECT_EQ(bystander.request("GET", "/").status, 200);

  HttpConnection broken(server.port());
  // The preface, then a DATA frame on stream 0 where SETTINGS must come.
  const std::string data_frame_on_stream_0("\x00\x00\x04\x00\x00\x00\x00\x00\x00", 9);
  broken.write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + data_frame_on_stream_0 + "abcd");
  // True on end of stream or reset; false if the 20 s receive timeout passes first.
  EXPECT_TRUE(broken.closed_by_server());

  EXPECT_EQ(bystander.request("GET", "/after").status, 200);
  const auto fresh = run_tool("curl", {"-sS", "--http2-prior-knowledge", "-w", "|%{http_code}", server.url("/x")},
                              [&] { return server.state(); });
  EXPECT_EQ(fresh.exit_status, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("|200"), std::string::npos);
}

}  // namespace
}  // namespace vl::http::test
