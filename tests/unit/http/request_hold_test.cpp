// What the memory budget counts lives as long as what it counts: a request
// with its handler stays counted, its body and its answer's room, until the
// handler answers or lets it go, whatever became of its client; room that
// comes free, whatever frees it, starts the request waiting for it; and the
// reads of connections below their floor are bounded together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/raw_websocket.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {
namespace request_hold {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Holds every request and message but "/ping" until the test lets them go,
// with their callers.
class HeldWork {
 public:
  // Answers (200, "held") or, for a message, the text "held".
  void answer_all() {
    std::vector<std::function<void()>> answers;
    {
      const std::lock_guard lock(mutex_);
      answers.swap(answers_);
    }
    for (auto& answer : answers) answer();
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return callers_.size();
  }
  std::shared_ptr<Caller> caller(std::size_t i) {
    const std::lock_guard lock(mutex_);
    return callers_.at(i);
  }
  void add(std::shared_ptr<Caller> caller, std::function<void()> answer) {
    const std::lock_guard lock(mutex_);
    callers_.push_back(std::move(caller));
    answers_.push_back(std::move(answer));
  }
  RequestHandler on_request() {
    return [this](Request request, Responder respond) {
      if (request.target == "/ping") return respond(make_response(200, "text/plain", "pong"));
      add(respond.caller(), [respond] { respond(make_response(200, "text/plain", "held")); });
    };
  }
  MessageHandler on_message() {
    return [this](std::string, MessageReply reply) { add(reply.caller(), [reply] { reply(std::string("held")); }); };
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Caller>> callers_;
  std::vector<std::function<void()>> answers_;
};

// A POST of "/" whose body follows in DATA frames.
std::string h2_post_head(std::uint32_t stream) {
  // :method POST, :path /, :scheme http, :authority x.
  std::string block = "\x83\x84\x86";
  block += std::string("\x01\x01x", 3);
  return h2_frame(0x1, 0x4, stream, block);
}

TEST(RequestHold, StaysCountedUntilItsHandlerLetsGo) {
  enum class Client { http1, h2, websocket };
  enum class Leave { reset, rst_stream, close_frame, end_of_stream };
  struct Case {
    const char* name;
    Client client;
    Leave leave;
  };
  const std::vector<Case> cases = {
      {"http1, reset", Client::http1, Leave::reset},
      {"h2, RST_STREAM", Client::h2, Leave::rst_stream},
      {"h2, reset", Client::h2, Leave::reset},
      {"websocket, close frame", Client::websocket, Leave::close_frame},
      {"websocket, reset", Client::websocket, Leave::reset},
      {"websocket, end of stream", Client::websocket, Leave::end_of_stream},
  };
  constexpr std::size_t kBody = 60000;  // within HTTP/2's first window
  constexpr std::size_t kRoom = 256 * kKiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWork work;
    Options options;
    options.io_threads = 1;
    options.answer_bytes = [](const Request& r) { return r.target == "/ping" ? 1 * kKiB : kRoom; };
    options.on_request = work.on_request();
    options.websocket.on_message = work.on_message();
    options.websocket.answer_bytes = [](std::string_view) { return kRoom; };
    TestServer server(std::move(options));

    std::unique_ptr<HttpConnection> http;
    std::unique_ptr<RawWebSocket> ws;
    const std::string body(kBody, 'b');
    if (c.client == Client::http1) {
      http = std::make_unique<HttpConnection>(server.port());
      http->write(format_request("POST", "/", body));
    } else if (c.client == Client::h2) {
      http = std::make_unique<HttpConnection>(server.port());
      std::string frames = std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_post_head(1);
      // Frames of at most the protocol's first largest size.
      for (std::size_t at = 0; at < kBody; at += 16 * kKiB) {
        const std::size_t n = std::min(16 * kKiB, kBody - at);
        frames += h2_frame(0x0, at + n == kBody ? 0x1 : 0x0, 1, std::string_view(body).substr(at, n));
      }
      http->write(frames);
    } else {
      ws = std::make_unique<RawWebSocket>(server.port());
      ASSERT_TRUE(ws->send(body));
    }
    ASSERT_TRUE(wait_until([&] { return work.count() == 1; })) << server.state();
    EXPECT_GE(server.server().held_bytes(), kBody + kRoom);

    switch (c.leave) {
      case Leave::reset: http ? http->send_reset() : ws->send_reset(); break;
      case Leave::rst_stream: http->write(h2_frame(0x3, 0, 1, std::string("\0\0\0\x08", 4))); break;
      case Leave::close_frame: ASSERT_TRUE(ws->send_close()); break;
      case Leave::end_of_stream: ws->close_sending(); break;
    }
    // The server marks the caller gone when it sees the client leave, and
    // frees the connection's own bytes then: once a later call on its one
    // loop is answered, that is done.
    EXPECT_TRUE(wait_until([&] { return work.caller(0)->gone(); })) << server.state();
    EXPECT_EQ(HttpConnection(server.port()).request("GET", "/ping").body, "pong");
    EXPECT_GE(server.server().held_bytes(), kBody + kRoom);

    work.answer_all();
    // The library's closing handshake waits for the client's end of stream.
    if (c.leave == Leave::close_frame) ws->close_sending();
    EXPECT_TRUE(wait_until([&] {
      return server.server().held_bytes() == 0 && server.server().admitted_bytes() == 0 &&
             (c.leave == Leave::rst_stream || server.server().registered_connections() == 0);
    })) << server.state();
  }
}

// A large answer waits for room that bodies of other connections hold; they
// reset, and what they held coming free starts it, over each protocol.
TEST(RequestHold, RoomThatComesFreeStartsTheWaiter) {
  enum class Client { http1, h2, websocket };
  struct Case {
    const char* name;
    Client waiter;
  };
  constexpr std::size_t kBig = 1536 * kKiB;
  constexpr std::size_t kPart = 700 * 1000;  // of a 1 MB body
  for (const Case c : {Case{"http1", Client::http1}, Case{"h2", Client::h2}, Case{"websocket", Client::websocket}}) {
    SCOPED_TRACE(c.name);
    HeldWork work;
    Options options;
    options.max_body_bytes = 1 * kMiB;
    options.max_connection_bytes = 1536 * kKiB;
    options.memory_budget_bytes = 4 * kMiB;
    // Longer than any wait here: only freed room can start the waiter.
    options.timeouts.admission = std::chrono::minutes(2);
    options.answer_bytes = [](const Request& r) { return r.target == "/big" ? kBig : 1 * kKiB; };
    options.on_request = [inner = work.on_request()](Request request, Responder respond) {
      if (request.target == "/upload") return respond(make_response(200, "text/plain", "unexpected"));
      inner(std::move(request), std::move(respond));
    };
    options.websocket.on_message = work.on_message();
    options.websocket.answer_bytes = [](std::string_view) { return kBig; };
    TestServer server(std::move(options));

    HttpConnection first(server.port());
    first.write(format_request("GET", "/big", ""));
    ASSERT_TRUE(wait_until([&] { return work.count() == 1; }));
    std::vector<std::unique_ptr<HttpConnection>> bodies;
    for (int i = 0; i < 3; ++i) {
      bodies.push_back(std::make_unique<HttpConnection>(server.port()));
      bodies.back()->write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
      bodies.back()->write(std::string(kPart, 'u'));
    }
    // More than the waiter's room would fit beside.
    ASSERT_TRUE(wait_until([&] { return server.server().held_bytes() > 4 * kMiB - kBig + 64 * kKiB; }))
        << server.server().held_bytes();

    std::unique_ptr<HttpConnection> http;
    std::unique_ptr<RawWebSocket> ws;
    if (c.waiter == Client::http1) {
      http = std::make_unique<HttpConnection>(server.port());
      http->write(format_request("GET", "/big", ""));
    } else if (c.waiter == Client::h2) {
      http = std::make_unique<HttpConnection>(server.port());
      http->write(std::string(kPreface) + h2_frame(0x4, 0, 0, "") + h2_get(1, true));
    } else {
      ws = std::make_unique<RawWebSocket>(server.port());
      ASSERT_TRUE(ws->send("waits"));
    }
    ASSERT_TRUE(wait_until([&] { return server.server().queued_answers() == 1; })) << server.state();
    EXPECT_EQ(work.count(), 1u);

    for (auto& body : bodies) body->send_reset();
    EXPECT_TRUE(wait_until([&] { return work.count() == 2; })) << server.server().held_bytes();
    work.answer_all();
    EXPECT_EQ(first.read_response().body, "held");
    if (ws) {
      EXPECT_EQ(ws->read_text(), "held");
    }
    if (c.waiter == Client::http1) {
      EXPECT_EQ(http->read_response().body, "held");
    }
  }
}

// A small budget for `clients` connections at once, whose requests are
// echoed with answers bounded at 1 KiB.
Options many_clients_options(int clients, std::size_t budget, std::size_t connection_bytes, std::size_t body_bytes) {
  Options options;
  options.max_connections = 2 * static_cast<std::size_t>(clients);
  options.max_body_bytes = body_bytes;
  options.max_connection_bytes = connection_bytes;
  options.memory_budget_bytes = budget;
  options.answer_bytes = [](const Request&) { return 1 * kKiB; };
  options.on_request = echo_handler();
  return options;
}

// Many connections, each sending part of a large body, hold together no
// more than the budget, the floor's slack and one connection reading on
// past them; small calls are served meanwhile.
TEST(RequestHold, TheReadFloorIsBoundedServerWide) {
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr std::size_t kConnectionBytes = 1536 * kKiB;
  constexpr std::size_t kSlack = kBudget / 4;
  constexpr std::size_t kPart = 300 * 1000;
  constexpr int kClients = 100;
  Options options = many_clients_options(kClients, kBudget, kConnectionBytes, 1 * kMiB);
  options.websocket.on_message = [](std::string message, MessageReply reply) { reply("got " + message); };
  options.websocket.answer_bytes = [](std::string_view) { return 1 * kKiB; };
  TestServer server(std::move(options));

  std::vector<std::unique_ptr<HttpConnection>> clients;
  std::vector<std::size_t> sent(kClients, 0);
  const std::string part(kPart, 'p');
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(server.port()));
    clients.back()->write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  }
  // Sends what each socket takes, without waiting on any.
  const auto pump = [&] {
    for (int i = 0; i < kClients; ++i) {
      sent[i] += clients[i]->send_now(std::string_view(part).substr(sent[i]));
    }
  };
  ASSERT_TRUE(wait_until([&] {
    pump();
    // Near the budget: the reads it lets in stop within one read of it.
    return server.server().held_bytes() >= kBudget - 512 * kKiB;
  })) << server.server().held_bytes();
  // Each of two loops may have one read of the largest size under way.
  constexpr std::size_t kMost = kBudget + kSlack + kConnectionBytes + 2 * 128 * kKiB;
  EXPECT_FALSE(wait_until(
      [&] {
        pump();
        return server.server().peak_held_bytes() > kMost;
      },
      std::chrono::seconds(1)))
      << server.server().peak_held_bytes();
  {
    HttpConnection small(server.port());
    EXPECT_EQ(small.request("GET", "/status").status, 200);
    EXPECT_EQ(small.request("POST", "/verify", std::string(200, 'v')).body, "POST /verify " + std::string(200, 'v'));
    RawWebSocket ws(server.port());
    ASSERT_TRUE(ws.send("small"));
    EXPECT_EQ(ws.read_text(), "got small");
  }
  EXPECT_LE(server.server().peak_held_bytes(), kMost);
  for (auto& client : clients) client->send_reset();
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
}

// Connections whose first read brought part of a large body along, held
// back by the budget, each keep only the bytes they have: storage grown for
// a larger body, kept by each of many such connections, would be counted
// past any bound.
TEST(RequestHold, HeldBackConnectionsKeepOnlyTheirBytes) {
  constexpr std::size_t kBudget = 2 * kMiB;
  constexpr std::size_t kConnectionBytes = 1 * kMiB;
  constexpr int kClients = 300;
  std::atomic<int> heads{0};
  Options options = many_clients_options(kClients, kBudget, kConnectionBytes, 512 * kKiB);
  options.on_head = [&heads](const Request&) {
    ++heads;
    return HeadDecision{};
  };
  TestServer server(std::move(options));

  const std::string first = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + std::string(4000, 'p');
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(server.port()));
    clients.back()->write(first);
  }
  ASSERT_TRUE(wait_until([&] { return heads.load() == kClients; })) << heads.load();
  {
    HttpConnection small(server.port());
    EXPECT_EQ(small.request("GET", "/status").status, 200);
  }
  // The budget, the floors' slack and one connection reading on past them.
  constexpr std::size_t kMost = kBudget + kBudget / 4 + kConnectionBytes;
  EXPECT_LE(server.server().peak_held_bytes(), kMost) << server.server().held_bytes();
  for (auto& client : clients) client->send_reset();
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
}

}  // namespace request_hold
}  // namespace
}  // namespace vl::http::test
