// The one queue for answer room: arrival order, the answer that goes alone,
// waiters that leave, a budget never passed by requests racing, and over
// HTTP/1.1 a waiter past its time answered "busy" while small calls go on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/detail/memory_count.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {
namespace admission {

using detail::MemoryCount;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct Queue {
  std::shared_ptr<MemoryCount> count = std::make_shared<MemoryCount>(3 * kMiB);
  MemoryCount& admission = *count;
  std::vector<int> granted;  // the waiters' numbers, in the order their room came
  MemoryCount::Ticket wait(std::size_t room, int number) {
    return admission.wait(room, [this, number] { granted.push_back(number); });
  }
  std::size_t held() const { return count->held(); }
};

TEST(Admission, WaitersAreServedInArrivalOrder) {
  Queue q;
  ASSERT_TRUE(q.admission.try_take(2 * kMiB));
  auto large = q.wait(2 * kMiB, 1);
  // It would fit, but arrived behind one that does not.
  auto small = q.wait(512 * kKiB, 2);
  EXPECT_FALSE(q.admission.try_take(256 * kKiB));
  EXPECT_TRUE(q.granted.empty());
  EXPECT_EQ(q.admission.queued(), 2u);

  q.admission.give(2 * kMiB);
  EXPECT_EQ(q.granted, (std::vector<int>{1, 2}));
  EXPECT_TRUE(large.claim());
  EXPECT_TRUE(small.claim());
  EXPECT_EQ(q.held(), 2 * kMiB + 512 * kKiB);
  q.admission.give(2 * kMiB + 512 * kKiB);
  EXPECT_EQ(q.held(), 0u);
  EXPECT_EQ(q.admission.admitted(), 0u);
}

TEST(Admission, AnAnswerLargerThanTheBudgetGoesAlone) {
  Queue q;
  ASSERT_TRUE(q.admission.try_take(1 * kMiB));
  auto huge = q.wait(8 * kMiB, 1);
  EXPECT_TRUE(q.granted.empty());
  q.admission.give(1 * kMiB);
  EXPECT_EQ(q.granted, std::vector<int>{1});
  ASSERT_TRUE(huge.claim());
  // Nothing else starts beside it.
  EXPECT_FALSE(q.admission.try_take(1 * kMiB));
  q.admission.give(8 * kMiB);
  EXPECT_TRUE(q.admission.try_take(1 * kMiB));
}

TEST(Admission, AWaiterThatLeavesFreesItsPlaceAndItsRoom) {
  struct Case {
    const char* name;
    bool granted_first;  // it leaves after its room came, before claiming it
  };
  for (const Case c : {Case{"waiting", false}, Case{"granted, not claimed", true}}) {
    SCOPED_TRACE(c.name);
    Queue q;
    ASSERT_TRUE(q.admission.try_take(2 * kMiB));
    auto leaving = q.wait(2 * kMiB, 1);
    auto next = q.wait(2 * kMiB, 2);
    if (c.granted_first) {
      q.admission.give(2 * kMiB);
      EXPECT_EQ(q.granted, std::vector<int>{1});
    }
    leaving.cancel();
    EXPECT_FALSE(leaving.claim());
    if (!c.granted_first) q.admission.give(2 * kMiB);
    EXPECT_EQ(q.granted.back(), 2);
    EXPECT_TRUE(next.claim());
    EXPECT_EQ(q.held(), 2 * kMiB);
    EXPECT_EQ(q.admission.queued(), 0u);
  }
}

// Threads taking and giving rooms of a third of the budget, at once or by
// waiting: never more than three hold one.
TEST(Admission, RacingRequestsNeverPassTheBudget) {
  const auto count = std::make_shared<MemoryCount>(3 * kMiB);
  MemoryCount& admission = *count;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!admission.try_take(1 * kMiB)) {
          // The grant's callback may run after the claim: it reaches nothing here.
          auto ticket = admission.wait(1 * kMiB, [] {});
          while (!ticket.claim()) std::this_thread::yield();
        }
        const int now = ++holders;
        int seen = most.load();
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
        admission.give(1 * kMiB);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(admission.held(), 0u);
  EXPECT_EQ(admission.queued(), 0u);
}

// A server whose budget holds one "/big" answer's room at a time; its handler
// holds every request until the test answers it.
class TwoRoomServer {
 public:
  explicit TwoRoomServer(std::chrono::milliseconds admission) : server_(options(admission)) {}
  ~TwoRoomServer() {
    std::vector<Responder> held;
    const std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  std::uint16_t port() const { return server_.port(); }
  std::size_t held_bytes() { return server_.server().held_bytes(); }
  std::vector<std::string> targets() {
    const std::lock_guard lock(mutex_);
    return targets_;
  }
  void answer(std::size_t i) {
    Responder respond = [&] {
      const std::lock_guard lock(mutex_);
      return held_.at(i);
    }();
    respond(make_response(200, "text/plain", "answer " + std::to_string(i)));
  }

 private:
  Options options(std::chrono::milliseconds admission) {
    Options o;
    o.max_body_bytes = 256 * kKiB;
    o.max_connection_bytes = 1 * kMiB;
    o.memory_budget_bytes = 2 * kMiB;
    o.timeouts.admission = admission;
    o.answer_bytes = [](const Request& r) { return r.target.starts_with("/big") ? 1536 * kKiB : 1 * kKiB; };
    o.on_request = [this](Request request, Responder respond) {
      if (request.target.starts_with("/small")) return respond(make_response(200, "text/plain", "small"));
      const std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      held_.push_back(std::move(respond));
    };
    return o;
  }

  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<Responder> held_;
  TestServer server_;
};

TEST(Admission, Http1WaitersLeaveWhenResetWhileSmallCallsGoOn) {
  TwoRoomServer server(std::chrono::seconds(30));
  HttpConnection first(server.port());
  first.write(format_request("GET", "/big-1", ""));
  ASSERT_TRUE(wait_until([&] { return server.targets().size() == 1; }));
  const std::size_t one_room = server.held_bytes();
  // Its body is counted while it waits, so the test sees it go.
  auto leaving = std::make_unique<HttpConnection>(server.port());
  leaving->write(format_request("POST", "/big-leaves", std::string(100 * kKiB, 'b')));
  ASSERT_TRUE(wait_until([&] { return server.held_bytes() >= one_room + 100 * kKiB; }));
  HttpConnection second(server.port());
  second.write(format_request("GET", "/big-2", ""));
  // A small call is served while they wait.
  HttpConnection small(server.port());
  EXPECT_EQ(small.request("GET", "/small").status, 200);
  EXPECT_EQ(server.targets().size(), 1u);

  leaving->send_reset();
  ASSERT_TRUE(wait_until([&] { return server.held_bytes() < one_room + 100 * kKiB; }));
  server.answer(0);
  EXPECT_EQ(first.read_response().body, "answer 0");
  ASSERT_TRUE(wait_until([&] { return server.targets().size() == 2; }));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/big-1", "/big-2"}));
  server.answer(1);
  EXPECT_EQ(second.read_response().body, "answer 1");
}

TEST(Admission, Http1WaiterPastItsTimeIsAnsweredBusyAndTheConnectionGoesOn) {
  TwoRoomServer server(std::chrono::milliseconds(200));
  HttpConnection holder(server.port());
  holder.write(format_request("GET", "/big-held", ""));
  ASSERT_TRUE(wait_until([&] { return server.targets().size() == 1; }));

  HttpConnection waiter(server.port());
  waiter.write(format_request("GET", "/big-waits", ""));
  const ClientResponse busy = waiter.read_response();
  EXPECT_EQ(busy.status, 503);
  ASSERT_NE(busy.header("retry-after"), nullptr);
  EXPECT_EQ(*busy.header("retry-after"), "5");
  EXPECT_EQ(busy.body, "Server is busy, try again later");
  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(waiter.request("GET", "/small").body, "small");
  server.answer(0);
  EXPECT_EQ(holder.read_response().body, "answer 0");
}

}  // namespace admission
}  // namespace
}  // namespace vl::http::test
