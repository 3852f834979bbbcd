// The event loops under the server: each connection stays on one loop's
// thread, connections are spread over the loops, answers from other threads
// find their way back, and stop() and the server's end reach every loop. Also
// the exact bytes of HTTP/1.x answer heads, which the server writes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {

std::string this_thread_name() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// Answers every request with the id of the thread that handled it.
Options thread_naming_options(unsigned loops) {
  Options options;
  options.io_threads = loops;
  options.on_request =
      sync_handler([](const Request&) { return make_response(200, "text/plain", this_thread_name()); });
  return options;
}

TEST(EventLoops, EachConnectionStaysOnOneLoopAndConnectionsTakeTheLoopsInTurn) {
  constexpr unsigned kLoops = 3;
  TestServer server(thread_naming_options(kLoops));
  EXPECT_EQ(server.server().io_threads(), kLoops);

  std::vector<std::unique_ptr<HttpConnection>> connections;
  std::vector<std::string> threads;
  for (unsigned i = 0; i < 2 * kLoops; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(server.port()));
    threads.push_back(connections.back()->request("GET", "/").body);
  }
  // Requests on the connections in any order, several each.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = connections.size(); i-- > 0;) {
      SCOPED_TRACE(i);
      EXPECT_EQ(connections[i]->request("POST", "/", "x").body, threads[i]);
    }
  }
  // Accepted one after another, they went to each loop in turn.
  EXPECT_EQ(std::set<std::string>(threads.begin(), threads.begin() + kLoops).size(), kLoops);
  for (unsigned i = 0; i < kLoops; ++i) EXPECT_EQ(threads[i], threads[i + kLoops]);
  EXPECT_EQ(threads[0].find(this_thread_name()), std::string::npos);
}

// Responders handed out by the handler, for the test to answer from its own thread.
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, Responder>> waiting;  // by target, in the order they came

  RequestHandler handler() {
    return [this](Request request, Responder respond) {
      std::lock_guard lock(mutex);
      waiting.emplace_back(request.target, std::move(respond));
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return waiting.size() >= n; });
  }
  Responder take(std::size_t i) {
    std::lock_guard lock(mutex);
    return waiting.at(i).second;
  }
  Responder take(const std::string& target) {
    std::lock_guard lock(mutex);
    for (const auto& [t, respond] : waiting) {
      if (t == target) return respond;
    }
    throw std::runtime_error("no request for " + target);
  }
};

TEST(EventLoops, AnswersGivenLaterOnOtherThreadsReachTheirConnections) {
  HeldAnswers held;
  Options options;
  options.io_threads = 2;
  options.on_request = held.handler();
  TestServer server(options);

  HttpConnection first(server.port());
  HttpConnection second(server.port());
  first.write(format_request("GET", "/first", ""));
  second.write(format_request("GET", "/second", ""));
  ASSERT_TRUE(held.wait_for(2));

  // Answered in the other order, each from a thread of its own.
  std::thread([&] { held.take("/second")(make_response(200, "text/plain", "answer 2")); }).join();
  std::thread([&] { held.take("/first")(make_response(201, "text/plain", "answer 1")); }).join();
  std::vector<std::string> bodies;
  for (HttpConnection* conn : {&first, &second}) {
    const ClientResponse r = conn->read_response();
    EXPECT_TRUE(r.keep_alive);
    bodies.push_back(std::to_string(r.status) + " " + r.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"201 answer 1", "200 answer 2"}));
  // Both stay usable.
  first.write(format_request("GET", "/again", ""));
  ASSERT_TRUE(held.wait_for(3));
  held.take("/again")(make_response(200, "text/plain", "again"));
  EXPECT_EQ(first.read_response().body, "again");
}

// A client that pipelines a batch of requests answered at once gets its loop
// in turns: a request on another connection of that loop is served within
// the batch, not after it.
TEST(EventLoops, APipeliningClientTakesItsLoopInTurns) {
  constexpr int kBatch = 1000;
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  std::vector<std::string> order;
  Options options;
  options.io_threads = 1;
  options.on_request = [&](Request request, Responder respond) {
    std::unique_lock lock(mutex);
    order.push_back(request.target);
    // The batch's first request holds the loop until the other request has
    // been sent, so that both are waiting when the batch is served.
    if (request.target == "/batch/0") {
      released_changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    lock.unlock();
    respond(make_response(200, "text/plain", "ok"));
  };
  TestServer server(options);
  const auto served = [&] {
    const std::lock_guard lock(mutex);
    return order.size();
  };

  HttpConnection other(server.port());
  other.write("GET /other HTTP/1.1\r\n");
  HttpConnection batch(server.port());
  std::string requests;
  for (int i = 0; i < kBatch; ++i) requests += format_request("GET", "/batch/" + std::to_string(i), "");
  batch.write(requests);
  ASSERT_TRUE(wait_until([&] { return served() > 0; }));
  other.write("Host: x\r\n\r\n");
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  released_changed.notify_all();

  EXPECT_EQ(other.read_response().body, "ok");
  ASSERT_TRUE(wait_until([&] { return served() == kBatch + 1; })) << served();
  const std::lock_guard lock(mutex);
  const auto at = std::find(order.begin(), order.end(), "/other") - order.begin();
  EXPECT_LT(at, kBatch / 5);
}

TEST(EventLoops, StopEndsConnectionsOnEveryLoopAndLateAnswersAreDropped) {
  HeldAnswers held;
  std::vector<Responder> late;
  {
    Options options;
    options.io_threads = 3;
    options.on_request = held.handler();
    TestServer server(options);

    // Six connections over three loops, each with a request in its handler.
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < 6; ++i) {
      connections.push_back(std::make_unique<HttpConnection>(server.port()));
      connections.back()->write(format_request("GET", "/" + std::to_string(i), ""));
    }
    ASSERT_TRUE(held.wait_for(6));
    std::thread([&] { server.server().stop(); }).join();
    for (auto& conn : connections) EXPECT_TRUE(conn->closed_by_server());
    EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; }));
    for (std::size_t i = 0; i < 6; ++i) late.push_back(held.take(i));
    // Answered after stop() but before the server's end: nowhere to go.
    late[0](make_response(200, "text/plain", "too late"));
  }
  // And after the server's end, from another thread and by dropping.
  std::thread([&] { late[1](make_response(200, "text/plain", "far too late")); }).join();
  late.clear();
  {
    std::lock_guard lock(held.mutex);
    held.waiting.clear();
  }
}

TEST(EventLoops, ABusyPortFailsAtOnceWithLoopsToo) {
  Options options = thread_naming_options(4);
  TestServer server(options);
  options.port = server.port();
  try {
    TestServer clash(options);
    ADD_FAILURE() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "server did not start: Address already in use");
  }
  // The first one serves on.
  HttpConnection conn(server.port());
  EXPECT_EQ(conn.request("GET", "/").status, 200);
}

// The answer heads the server writes, byte for byte.
TEST(AnswerHeads, AreWrittenExactly) {
  Options options;
  options.extra_headers = {{"X-Extra", "e"}};
  options.on_request = sync_handler([](const Request& r) {
    Response answer = make_response(200, "text/plain", "abc");
    if (r.target == "/odd") {
      answer.status = 299;
      answer.headers = {{"X-Odd", "  spaced value \t"}, {"Connection", "upgrade"}, {"Content-Length", "99"}};
      answer.body = "hi";
    } else if (r.target == "/empty") {
      answer.status = 204;
      answer.headers.clear();
    } else if (r.target == "/missing") {
      answer = make_response(404, "text/plain", "");
    } else if (r.target == "/bad-status") {
      answer.status = 1000;
    }
    return answer;
  });
  TestServer server(options);

  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"status without a reason, spaces trimmed, connection headers dropped",
       "GET /odd HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nX-Odd: spaced value\r\nX-Extra: e\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\nhi"},
      {"no body by status", "GET /empty HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-Extra: e\r\nConnection: close\r\n\r\n"},
      {"empty body", "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\nX-Extra: e\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"HEAD", "HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-Extra: e\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.0 closing", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nX-Extra: e\r\nContent-Length: 3\r\n\r\nabc"},
      {"status out of range", "GET /bad-status HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain\r\nX-Extra: e\r\nConnection: close\r\n"
       "Content-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    conn.write(c.request);
    EXPECT_EQ(conn.read_to_end(), c.answer);
  }

  // Kept alive: HTTP/1.0 says so, HTTP/1.1 says nothing; 100 Continue first.
  HttpConnection conn(server.port());
  const std::string ten =
      "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nX-Extra: e\r\nConnection: keep-alive\r\n"
      "Content-Length: 3\r\n\r\nabc";
  conn.write("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(conn.read_exactly(ten.size()), ten);
  const std::string eleven =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-Extra: e\r\nContent-Length: 3\r\n\r\nabc";
  conn.write("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ(conn.read_exactly(25), eleven.substr(0, 25));
  conn.write("x");
  EXPECT_EQ(conn.read_exactly(eleven.size() - 25), eleven.substr(25));
}

}  // namespace
}  // namespace vl::http::test
