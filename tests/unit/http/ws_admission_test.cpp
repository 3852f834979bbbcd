// WebSocket messages waiting for their answers' room in the memory budget: a
// waiting message counts in what the server holds, its client's close frame,
// end of stream or reset ends the wait at once, one past the admission
// time-out gets the busy text while the connection goes on, and messages from
// many connections do not pile up unread-and-uncounted while the budget is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/http/raw_websocket.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test::ws_admission {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kConnectionBudget = 1 * kMiB;
constexpr std::size_t kBudget = 2 * kMiB;
// The room a large message's answer needs: it queues while a held call has
// the budget.
constexpr std::size_t kLargeRoom = kConnectionBudget;
constexpr std::size_t kSmallRoom = 16;

// Messages: "hold" is held unanswered until the test answers it, with room
// for `hold_room`; "small" is answered "ok" with little room; any other gets
// its size back and needs kLargeRoom. Counts the messages read whole and not
// yet handed on or answered busy.
class Calls {
 public:
  explicit Calls(std::size_t hold_room) : hold_room_(hold_room) {}

  Options options(std::chrono::milliseconds admission, bool busy_text = true) {
    Options o;
    o.on_request = echo_handler();
    o.max_connection_bytes = kConnectionBudget;
    o.memory_budget_bytes = kBudget;
    o.max_body_bytes = 64 * kKiB;
    o.answer_reserve_bytes = kLargeRoom;
    o.websocket.max_message_bytes = 768 * kKiB;
    o.timeouts.admission = admission;
    o.websocket.answer_bytes = [this](std::string_view message) {
      // Asked once per message, as soon as it is whole.
      const int waiting = ++whole_ - settled_.load();
      int seen = most_waiting_.load();
      while (seen < waiting && !most_waiting_.compare_exchange_weak(seen, waiting)) {
      }
      if (message == "hold") return hold_room_;
      return message == "small" ? kSmallRoom : kLargeRoom;
    };
    o.websocket.on_message = [this](std::string message, MessageReply reply) {
      ++settled_;
      if (message == "hold") {
        const std::lock_guard lock(mutex_);
        held_.push_back(std::move(reply));
        return;
      }
      reply(message == "small" ? std::string("ok") : "size " + std::to_string(message.size()));
    };
    o.websocket.on_busy = [this, busy_text](std::string_view message) -> std::optional<std::string> {
      ++settled_;
      if (!busy_text) return std::nullopt;
      return "busy " + std::to_string(message.size());
    };
    return o;
  }

  bool holding() {
    const std::lock_guard lock(mutex_);
    return !held_.empty();
  }
  void answer_held() {
    std::vector<MessageReply> held;
    {
      const std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (MessageReply& reply : held) reply(std::string("done"));
  }
  // The most messages read whole and waiting at once.
  int most_waiting() const { return most_waiting_.load(); }

 private:
  const std::size_t hold_room_;
  std::atomic<int> whole_{0};
  std::atomic<int> settled_{0};
  std::atomic<int> most_waiting_{0};
  std::mutex mutex_;
  std::vector<MessageReply> held_;
};

// A held call whose room is the whole budget and one connection's more
// leaves room for no other large answer, and lets no connection finish a
// message it could not read whole at once. A message waiting for its
// answer's room counts in what the server holds; and a client that leaves
// while its message waits, for room to be read or for its answer's room,
// frees it at once: a close frame gets a close frame back, an end of stream
// or a reset ends the connection. Nothing of it stays in the admission queue.
TEST(WebSocketAdmission, WaitingMessageCountsAndItsClientsLeavingFreesIt) {
  constexpr std::size_t kHoldRoom = kBudget + kConnectionBudget;
  enum class Stage { answer_room, read_room };
  enum class Leave { close_frame, end_of_stream, reset };
  struct Case {
    const char* name;
    Stage stage;
    Leave leave;
  };
  const std::vector<Case> cases = {
      {"waits for its answer's room, close frame", Stage::answer_room, Leave::close_frame},
      {"waits for its answer's room, end of stream", Stage::answer_room, Leave::end_of_stream},
      {"waits for its answer's room, reset", Stage::answer_room, Leave::reset},
      {"half read, waits for room to read, end of stream", Stage::read_room, Leave::end_of_stream},
      {"half read, waits for room to read, reset", Stage::read_room, Leave::reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls(kHoldRoom);
    // Long enough that no wait here ends by the admission time-out.
    TestServer server(calls.options(std::chrono::minutes(10)));
    const auto held = [&] { return server.server().held_bytes(); };
    RawWebSocket holder(server.port());
    ASSERT_TRUE(holder.send("hold"));
    ASSERT_TRUE(wait_until([&] { return calls.holding(); }));
    ASSERT_EQ(held(), kHoldRoom);

    auto client = std::make_unique<RawWebSocket>(server.port());
    std::size_t counted = 0;
    if (c.stage == Stage::answer_room) {
      // Under kAlwaysReadBytes: read whole whatever the server holds.
      counted = 48 * kKiB;
      ASSERT_TRUE(client->send(std::string(counted, 'm')));
    } else {
      counted = 64 * kKiB;
      ASSERT_TRUE(client->send_part(512 * kKiB, 100 * kKiB));
    }
    EXPECT_TRUE(wait_until([&] { return held() >= kHoldRoom + counted; })) << held();
    {
      // Other calls go on meanwhile, and the message is still counted after.
      RawWebSocket other(server.port());
      ASSERT_TRUE(other.send("small"));
      EXPECT_EQ(other.read_text(), "ok");
    }
    EXPECT_GE(held(), kHoldRoom + counted);

    switch (c.leave) {
      case Leave::close_frame: {
        ASSERT_TRUE(client->send_close());
        const RawWebSocket::Frame answer = client->read_frame();
        EXPECT_EQ(answer.opcode, 8);
        EXPECT_EQ(answer.payload, std::string("\x03\xe8", 2));
        EXPECT_TRUE(wait_until([&] { return held() == kHoldRoom; })) << held();
        client.reset();
        break;
      }
      case Leave::end_of_stream:
        client->close_sending();
        EXPECT_TRUE(client->closed_by_server());
        break;
      case Leave::reset: client->send_reset(); break;
    }
    EXPECT_TRUE(wait_until([&] { return held() == kHoldRoom && server.server().active_connections() == 1; }))
        << held() << " held, " << server.server().active_connections() << " connections";
    client.reset();

    // No room is granted to the waiter that left once the held call ends.
    calls.answer_held();
    EXPECT_EQ(holder.read_text(), "done");
    EXPECT_TRUE(wait_until([&] { return held() == 0; })) << held();
    ASSERT_TRUE(holder.send("small"));
    EXPECT_EQ(holder.read_text(), "ok");
  }
}

// A message that finds no room for its answer within the admission time-out
// gets the busy text, if the hook gives one, and the connection reads on:
// its next message is answered.
TEST(WebSocketAdmission, MessagePastTheAdmissionTimeOutIsAnsweredBusy) {
  struct Case {
    const char* name;
    bool busy_text;
  };
  const std::vector<Case> cases = {
      {"with a busy text", true},
      {"with none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls(kBudget);
    TestServer server(calls.options(std::chrono::milliseconds(200), c.busy_text));
    RawWebSocket holder(server.port());
    ASSERT_TRUE(holder.send("hold"));
    ASSERT_TRUE(wait_until([&] { return calls.holding(); }));

    RawWebSocket client(server.port());
    ASSERT_TRUE(client.send(std::string(40 * kKiB, 'm')));
    if (c.busy_text) {
      EXPECT_EQ(client.read_text(), "busy " + std::to_string(40 * kKiB));
    }
    ASSERT_TRUE(client.send("small"));
    EXPECT_EQ(client.read_text(), "ok");
    EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == kBudget; })) << server.server().held_bytes();

    calls.answer_held();
    EXPECT_EQ(holder.read_text(), "done");
  }
}

// Many connections each send a large message while a held call has the
// whole budget. Each message is counted from its first byte until it is
// answered (busy, here), so only as many are read whole as the line of one
// connection's budget over the server's lets in, beside one finishing; the
// rest wait unread.
TEST(WebSocketAdmission, LargeMessagesFromManyConnectionsStayWithinTheBudget) {
  constexpr int kClients = 8;
  constexpr std::size_t kMessage = 256 * kKiB;
  Calls calls(kBudget);
  TestServer server(calls.options(std::chrono::milliseconds(100)));
  RawWebSocket holder(server.port());
  ASSERT_TRUE(holder.send("hold"));
  ASSERT_TRUE(wait_until([&] { return calls.holding(); }));

  std::vector<std::unique_ptr<RawWebSocket>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawWebSocket>(server.port()));
  {
    // The server leaves most of each message unread for a while, more than
    // the sockets may buffer.
    std::vector<std::jthread> senders;
    for (auto& client : clients) {
      senders.emplace_back([&client] { EXPECT_TRUE(client->send(std::string(kMessage, 'm'))); });
    }
  }
  for (auto& client : clients) EXPECT_EQ(client->read_text(), "busy " + std::to_string(kMessage));

  EXPECT_LE(static_cast<std::size_t>(calls.most_waiting()), kConnectionBudget / kMessage + 1);
  // The budget, the line past it, and each connection's first pieces.
  EXPECT_LE(server.server().peak_held_bytes(), kBudget + kConnectionBudget + kClients * 2 * 64 * kKiB);
  calls.answer_held();
  EXPECT_EQ(holder.read_text(), "done");
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
}

}  // namespace
}  // namespace vl::http::test::ws_admission
