// A real `vl-node start` against clients that hold its connections: bodies
// dripped a byte at a time take every connection slot until the body pace
// ends them, and bodies held unfinished by many connections stay within the
// server's memory budget. Honest calls are answered throughout or soon after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/functional/node_fixture.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::test {
namespace {

using vl::http::test::ClientResponse;
using vl::http::test::HttpConnection;
using vl::http::test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// A sanitizer's allocator keeps freed memory in quarantine and maps shadow
// memory: the resident size tells nothing of the server's own holding then,
// and only the rest of what the tests check applies.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"get_block_count"})";

// The resident memory of `pid`, from /proc.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One honest call on a fresh connection: its status (429 while the slots are taken).
int honest_call(std::uint16_t port) {
  try {
    HttpConnection conn(port);
    return conn.request("POST", "/", kCall, {{"Content-Type", "application/json"}}).status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(SlowClients, DrippedBodiesAreEndedAndHonestCallsServedAgain) {
  StartedNode node;
  constexpr int kDrips = 100;
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> drips;
  for (int i = 0; i < kDrips; ++i) {
    drips.push_back(std::make_unique<HttpConnection>(node.port()));
    drips.back()->write(head + "[");
  }
  // Every slot is taken: the next caller is turned away.
  ASSERT_TRUE(wait_until([&] { return honest_call(node.port()) == 429; }));

  // A byte on each every second, far inside the 30 s pause limit, until the
  // server answers; an honest call is tried meanwhile.
  int timed_out = 0;
  bool served = false;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up && (!served || timed_out < kDrips)) {
    for (auto& drip : drips) {
      if (!drip) continue;
      if (drip->server_spoke()) {
        const ClientResponse r = drip->read_response();
        EXPECT_EQ(r.status, 408);
        EXPECT_EQ(r.body, "Request timeout");
        ++timed_out;
        drip.reset();
        continue;
      }
      drip->try_write(" ");
    }
    if (!served) served = honest_call(node.port()) == 200;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(timed_out, kDrips);
}

TEST(SlowClients, HeldBodiesStayWithinTheMemoryBudget) {
  constexpr std::size_t kBudget = 64 * kMiB;
  StartedNode node({}, {{"VL_HTTP_MEMORY_BUDGET", "64MiB"}});
  const pid_t pid = node.process().pid();
  ASSERT_EQ(honest_call(node.port()), 200);
  const std::size_t idle = resident_bytes(pid);
  ASSERT_GT(idle, 0u);

  // Bodies of nearly the largest size, never finished, on many connections.
  constexpr int kHolders = 40;
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr std::size_t kSent = 10 * kMiB - kPiece;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{0};
  // The connections stay here so that the end can cut writes the server
  // holds back, which would otherwise wait out the send timeout.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kHolders; ++i) conns.push_back(std::make_unique<HttpConnection>(node.port()));
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&, i] {
      HttpConnection& conn = *conns[i];
      conn.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(10 * kMiB) + "\r\n\r\n");
      const std::string piece(kPiece, ' ');
      for (std::size_t sent = 0; sent < kSent && !stop && conn.try_write(piece); sent += kPiece) written += kPiece;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  // Watches the node's memory until several budgets' worth has been sent (the
  // system's socket buffers take some), answering an honest call meanwhile.
  std::size_t most = 0;
  int honest = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up && written.load() < 3 * kBudget) {
    most = std::max(most, resident_bytes(pid));
    if (honest == 0 && written.load() > kBudget) honest = honest_call(node.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  most = std::max(most, resident_bytes(pid));
  if (honest == 0) honest = honest_call(node.port());
  EXPECT_EQ(honest, 200);
  if (kPlainAllocator) {
    EXPECT_LE(most, idle + kBudget + 64 * kMiB) << "idle " << idle << ", most " << most;
  }

  // Once they go, the memory is handed back to the system.
  stop = true;
  for (auto& conn : conns) conn->shut_down();
  for (std::thread& t : holders) t.join();
  conns.clear();
  // The node reads what the system still buffered for them before it sees
  // them close, which takes a while on a busy machine.
  EXPECT_TRUE(!kPlainAllocator ||
              wait_until([&] { return resident_bytes(pid) <= idle + 32 * kMiB; }, std::chrono::seconds(60)))
      << "idle " << idle << ", now " << resident_bytes(pid);
  EXPECT_EQ(honest_call(node.port()), 200);
}

// A client that sends its calls and then ends its sending side in the same
// write gets every answer, in order, then the close: calls answered in place
// and on the pool for large requests alike.
TEST(SlowClients, HalfClosedConnectionsAreAnswered) {
  StartedNode node;
  const std::string block = R"({"jsonrpc":"2.0","id":2,"method":"vl_getBlock","params":[0]})";
  // Over the size answered in place, so that it goes to the pool.
  const std::string large =
      R"({"jsonrpc":"2.0","id":3,"method":"get_block_count","padding":")" + std::string(20 * 1024, 'p') + "\"}";
  struct Call {
    std::string text;
    int id;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"one call", {{kCall, 1}}},
      {"two calls", {{kCall, 1}, {block, 2}}},
      {"a large call, then a small one", {{large, 3}, {kCall, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string requests;
    for (const Call& call : c.calls) {
      requests += vl::http::test::format_request("POST", "/", call.text, {{"Content-Type", "application/json"}});
    }
    HttpConnection conn(node.port());
    conn.write(requests);
    conn.close_sending();
    for (const Call& call : c.calls) {
      const ClientResponse answer = conn.read_response();
      EXPECT_EQ(answer.status, 200);
      EXPECT_NE(answer.body.find("\"id\":" + std::to_string(call.id)), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(conn.closed_by_server());
  }
}

}  // namespace
}  // namespace vl::test
