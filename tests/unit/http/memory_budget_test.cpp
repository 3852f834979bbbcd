// The server-wide memory budget: bodies are counted by the storage they take,
// the connections holding most stop reading as the room runs out, small calls
// are always read, and held-back connections go on once memory is freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http/detail/server_state.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/two_holders.h"

namespace vl::http::test {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

std::size_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string chunked_body(std::size_t size, std::size_t piece) {
  std::string text;
  char hex[32];
  for (std::size_t sent = 0; sent < size; sent += piece) {
    const std::size_t n = std::min(piece, size - sent);
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    text += hex + std::string(n, 'c') + "\r\n";
  }
  return text;
}

// Bodies held unanswered by the handler: what the server counts must cover
// what the allocator handed out for them.
TEST(MemoryBudget, CountsTheStorageBodiesTake) {
  if (allocated_bytes() == 0) GTEST_SKIP() << "the allocator reports nothing here (a sanitizer's)";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"Content-Length, 3 MiB", format_request("POST", "/", std::string(3 * kMiB, 'b'))},
      {"chunked, 2.5 MiB", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunked_body(5 * kMiB / 2, 64 * kKiB) + "0\r\n\r\n"},
  };
  std::mutex mutex;
  std::vector<Responder> held;
  Options options;
  options.max_body_bytes = 4 * kMiB;
  options.max_connection_bytes = 5 * kMiB;
  options.memory_budget_bytes = 1024 * kMiB;
  options.on_request = [&](Request, Responder respond) {
    const std::lock_guard lock(mutex);
    held.push_back(std::move(respond));
  };
  TestServer server(std::move(options));
  const auto holding = [&] {
    const std::lock_guard lock(mutex);
    return held.size();
  };
  constexpr std::size_t kConnections = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = allocated_bytes();
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (std::size_t i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(server.port()));
      conns.back()->write(c.request);
    }
    ASSERT_TRUE(wait_until([&] { return holding() == kConnections; }));
    const std::size_t taken = allocated_bytes() - std::min(before, allocated_bytes());
    // Each connection's read buffer and parser sit outside the count.
    EXPECT_LE(taken, server.server().held_bytes() + kConnections * 256 * kKiB)
        << "allocated " << taken << ", counted " << server.server().held_bytes();
    {
      const std::lock_guard lock(mutex);
      for (Responder& respond : held) respond(make_response(200, "text/plain", "done"));
      held.clear();
    }
    for (auto& conn : conns) EXPECT_EQ(conn->read_response().status, 200);
    conns.clear();
    ASSERT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; }));
  }
}

// Holders of large bodies against a budget of a few of them: the count stays
// within the budget, a small call is answered meanwhile, and every held-back
// body is read to its end once others' memory is freed.
TEST(MemoryBudget, LargestHoldersWaitForRoomAndSmallCallsAreServed) {
  constexpr std::size_t kBody = 1 * kMiB;
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr int kHolders = 8;
  Options options;
  options.max_body_bytes = kBody;
  options.max_connection_bytes = kBody + 64 * kKiB;
  options.memory_budget_bytes = kBudget;
  // The answers are a few bytes: their room stays out of the count.
  options.answer_reserve_bytes = 16 * kKiB;
  options.on_request = sync_handler(
      [](const Request& r) { return make_response(200, "text/plain", "got " + std::to_string(r.body.size())); });
  TestServer server(std::move(options));

  // Each holder sends all but the last 64 KiB of its body, then the rest once
  // told; writes the server does not take wait in the holder's own thread.
  std::atomic<bool> finish{false};
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      HttpConnection conn(server.port());
      conn.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
      if (!conn.try_write(std::string(kBody - 64 * kKiB, 'h'))) return;
      ++sent;
      while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!conn.try_write(std::string(64 * kKiB, 'h'))) return;
      const ClientResponse r = conn.read_response();
      if (r.status == 200 && r.body == "got " + std::to_string(kBody)) ++answered;
    });
  }
  // The holders together would hold twice the budget (the system's socket
  // buffers take what the server leaves unread).
  ASSERT_TRUE(wait_until([&] { return sent.load() == kHolders; }));
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() >= kBudget / 2; }));
  {
    HttpConnection small(server.port());
    const ClientResponse r = small.request("POST", "/small", std::string(1000, 's'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got 1000");
  }
  // One connection (the finisher) reads on over the budget, and a read may
  // have been under way on each of the two loops when the room ran out.
  constexpr std::size_t kMost = kBudget + (kBody + 64 * kKiB) + 2 * (kBody / 2 + 64 * kKiB);
  EXPECT_FALSE(wait_until([&] { return server.server().peak_held_bytes() > kMost; }, std::chrono::seconds(1)))
      << server.server().peak_held_bytes();

  finish = true;
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(answered.load(), kHolders);
  EXPECT_LE(server.server().peak_held_bytes(), kMost);
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; }));
}

// Requests whose handlers hold their bodies keep the memory until they are
// answered: no more bodies are read over the budget meanwhile, and the rest
// are read as answers free the room.
TEST(MemoryBudget, BodiesHeldByHandlersWaitForTheirAnswers) {
  constexpr std::size_t kBody = 1 * kMiB;
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr int kCallers = 8;
  std::mutex mutex;
  std::vector<Responder> held;
  int dispatched = 0;
  Options options;
  options.max_body_bytes = kBody;
  options.max_connection_bytes = kBody + 64 * kKiB;
  options.memory_budget_bytes = kBudget;
  options.answer_reserve_bytes = 16 * kKiB;
  options.on_request = [&](Request, Responder respond) {
    const std::lock_guard lock(mutex);
    ++dispatched;
    held.push_back(std::move(respond));
  };
  TestServer server(std::move(options));
  const auto count = [&] {
    const std::lock_guard lock(mutex);
    return dispatched;
  };

  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      HttpConnection conn(server.port());
      if (conn.request("POST", "/", std::string(kBody, 'c')).status == 200) ++answered;
    });
  }
  // The budget and one connection's worth over it hold a few bodies, some
  // whole and some in part, as the reads happened to fall.
  ASSERT_TRUE(wait_until([&] { return count() >= 1; }));
  EXPECT_FALSE(wait_until([&] { return count() == kCallers; }, std::chrono::seconds(1)));
  const std::size_t most = kBudget + (kBody + 64 * kKiB) + 2 * (kBody + 64 * kKiB);
  EXPECT_LE(server.server().peak_held_bytes(), most);

  // Answering frees the room for the rest.
  EXPECT_TRUE(wait_until([&] {
    std::vector<Responder> ready;
    {
      const std::lock_guard lock(mutex);
      ready.swap(held);
    }
    for (Responder& respond : ready) respond(make_response(200, "text/plain", "ok"));
    return answered.load() == kCallers;
  }));
  for (std::thread& t : callers) t.join();
  EXPECT_LE(server.server().peak_held_bytes(), most);
}

// Past one connection's budget over the server's, a new finisher is let in
// only when nothing else would free room: every holder waits for it.
TEST(MemoryBudget, FinisherPastTheLineOnlyWhenEveryHolderWaits) {
  struct Case {
    const char* name;
    bool other_waits;     // the other holder waits for room too
    bool other_finishes;  // the other holder is the finisher already
    bool let_in;
  };
  const std::vector<Case> cases = {
      {"every holder waits", true, false, true},
      {"another holds a request being answered", false, false, false},
      {"another is the finisher", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHolders holders;
    auto& [io, state, other, self] = holders;
    // Together past the budget and one connection's more: reads let in side
    // by side can leave it so.
    other.take(2 * kMiB);
    if (c.other_finishes) {
      ASSERT_TRUE(other.may_read(kKiB));
    }
    self.take(1 * kMiB + 64 * kKiB);
    other.set_waiting(c.other_waits);
    self.set_waiting(true);
    EXPECT_EQ(self.may_read(64 * kKiB), c.let_in);
    // What waits counts its holding once, and gives it back when it goes.
    self.set_waiting(false);
    other.set_waiting(false);
    EXPECT_EQ(state.waiting_total.load(), 0u);
  }
}

TEST(MemoryBudget, MustLetEachConnectionFillItsOwnBudget) {
  Options options;
  options.on_request = echo_handler();
  options.memory_budget_bytes = 2 * options.max_connection_bytes - 1;
  EXPECT_THROW(TestServer server(options), std::runtime_error);
  options.memory_budget_bytes = 2 * options.max_connection_bytes;
  TestServer server(options);
  EXPECT_NE(server.port(), 0);
}

}  // namespace
}  // namespace vl::http::test
