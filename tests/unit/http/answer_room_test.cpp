// The room held for answers counts against the server's memory budget: a
// request starts only when its answer's room fits in what is left, or when no
// other answer holds room, and small calls start whatever the rest hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/detail/server_state.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/poll_socket.h"
#include "tests/unit/http/raw_websocket.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/two_holders.h"

namespace vl::http::test {
namespace {
namespace answer_room {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

TEST(AnswerRoom, StartsWhenItFitsOrNoOtherAnswerHoldsRoom) {
  struct Case {
    const char* name;
    std::size_t other_answer;  // room another connection holds for answers
    std::size_t other_body;    // what it holds otherwise
    std::size_t room;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"fits in what is left", 1 * kMiB, 0, 1 * kMiB, true},
      {"does not fit beside another answer", 1 * kMiB, 0, 2 * kMiB, false},
      {"larger than the budget, alone", 0, 0, 3 * kMiB, true},
      {"larger than the room bodies leave, alone", 0, 2 * kMiB, 1 * kMiB, true},
      {"small, over the budget", 2 * kMiB, 1 * kMiB, 16 * kKiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHolders holders;
    auto& [io, state, other, self] = holders;
    other.take(c.other_body);
    detail::AnswerRoom other_room;
    detail::RequestHold other_hold = other.new_hold();
    if (c.other_answer > 0) {
      ASSERT_EQ(other.start_answer(other_room, other_hold, c.other_answer), detail::ByteBudget::Start::started);
    }
    const std::size_t before = state.count->held();
    detail::AnswerRoom room;
    detail::RequestHold hold = self.new_hold();
    const auto start = self.start_answer(room, hold, c.room);
    EXPECT_EQ(start == detail::ByteBudget::Start::started, c.starts);
    // Small answers' room is counted too, though it never waits.
    EXPECT_EQ(state.count->held(), before + (c.starts ? c.room : 0));
    // An answer smaller than its room gives the rest back at once.
    if (c.starts) self.resize_answer(room, &hold, 100 * kKiB);
    const bool admitted = c.starts && c.room > detail::kSmallAnswerBytes;
    EXPECT_EQ(state.count->admitted(), c.other_answer + (admitted ? 100 * kKiB : 0));
    self.end_answer(room, &hold);
    other.end_answer(other_room, &other_hold);
    EXPECT_EQ(state.count->admitted(), 0u);
    EXPECT_EQ(state.count->held(), c.other_body < 4 * kKiB ? 0 : c.other_body);
  }
}

// Held requests, answered when the test says, by the size their name asks
// for: "big", "huge" or "small" (answered at once).
class Answers {
 public:
  static constexpr std::size_t kBig = 1 * kMiB;
  static constexpr std::size_t kHuge = 6 * kMiB;  // more than the whole budget

  static std::size_t bound(std::string_view name) {
    if (name.ends_with("small")) return kKiB;
    return (name.ends_with("huge") ? kHuge : kBig) + 4 * kKiB;
  }
  static std::string answer(std::string_view name) { return std::string(name.ends_with("huge") ? kHuge : kBig, 'a'); }

  // Takes a request; false when it is small and to be answered at once.
  bool hold(std::string_view name, std::function<void(std::string)> answer) {
    const bool held = !name.ends_with("small");
    if (held) {
      const std::lock_guard lock(mutex_);
      pending_.emplace_back(std::string(name), std::move(answer));
    }
    // Counted only once queued: a test that sees the count answers at once.
    ++started_;
    return held;
  }
  int started() const { return started_.load(); }
  // Answers every request held now; how many.
  std::size_t answer_all() {
    std::vector<std::pair<std::string, std::function<void(std::string)>>> ready;
    {
      const std::lock_guard lock(mutex_);
      ready.swap(pending_);
    }
    for (auto& [name, answer] : ready) answer(Answers::answer(name));
    return ready.size();
  }

 private:
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void(std::string)>>> pending_;
};

// One client connection per protocol: sends a named call, then reads its
// answer, or says why none came within the socket's deadline.
struct Caller {
  virtual ~Caller() = default;
  virtual void send(std::string_view name) = 0;
  virtual std::string read() = 0;
};

struct Http1Caller : Caller {
  explicit Http1Caller(std::uint16_t port) : socket(port) {}
  void send(std::string_view name) override {
    EXPECT_TRUE(socket.send_all(format_request("GET", "/" + std::string(name), "")));
  }
  std::string read() override {
    const auto until = std::chrono::steady_clock::now() + PollSocket::kDeadline;
    const std::size_t head_end = socket.fill_head(until);
    if (head_end == std::string::npos) return "no answer's head";
    std::string head = socket.in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) return "no content-length in " + head;
    const std::size_t end = head_end + std::stoul(head.substr(length_at + 17));
    if (!socket.fill(end, until)) return "an answer cut short";
    const int status = std::stoi(head.substr(9, 3));
    std::string body = socket.in.substr(head_end, end - head_end);
    socket.in.erase(0, end);
    return status == 200 ? body : "status " + std::to_string(status);
  }
  PollSocket socket;
};

struct WsCaller : Caller {
  explicit WsCaller(std::uint16_t port) : socket(port) {}
  void send(std::string_view name) override { EXPECT_TRUE(socket.send(name)); }
  // The next message, its frames joined; pings and pongs are passed over.
  std::string read() override {
    std::string message;
    for (;;) {
      const RawWebSocket::Frame frame = socket.read_frame();
      if (frame.opcode < 0) return "no whole frame";
      if (frame.opcode == 0x8) return "closed";
      if (frame.opcode > 0x2) continue;
      message += frame.payload;
      if (frame.fin) return message;
    }
  }
  RawWebSocket socket;
};

// Many clients whose large answers are not read: no more answers are made
// than the budget has room for, beside one; a small call is answered
// meanwhile; all are answered once read; and an answer larger than the
// whole budget goes out once it is the only one holding room.
TEST(AnswerRoom, UnreadAnswersStayWithinTheBudget) {
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr int kCallers = 12;
  // As many rooms of a big answer as the budget holds.
  constexpr int kFit = static_cast<int>(kBudget / (Answers::kBig + 4 * kKiB));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Caller>(std::uint16_t)> connect;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", [](std::uint16_t port) { return std::make_unique<Http1Caller>(port); }},
      {"WebSocket", [](std::uint16_t port) { return std::make_unique<WsCaller>(port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    Options options;
    options.max_body_bytes = 64 * kKiB;
    options.websocket.max_message_bytes = 64 * kKiB;
    options.max_connection_bytes = 2 * kMiB;
    options.memory_budget_bytes = kBudget;
    options.answer_bytes = [](const Request& r) { return Answers::bound(r.target); };
    options.on_request = [&answers](Request request, Responder respond) {
      auto answer = [respond = std::make_shared<Responder>(std::move(respond))](std::string body) {
        (*respond)(make_response(200, "text/plain", std::move(body)));
      };
      if (!answers.hold(request.target, answer)) answer("ok");
    };
    options.websocket.answer_bytes = [](std::string_view message) { return Answers::bound(message); };
    options.websocket.on_message = [&answers](std::string message, MessageReply reply) {
      auto answer = [reply = std::make_shared<MessageReply>(std::move(reply))](std::string body) {
        (*reply)(std::move(body));
      };
      if (!answers.hold(message, answer)) answer("ok");
    };
    TestServer server(std::move(options));
    const std::size_t most = kBudget + Answers::kBig + 4 * kKiB;

    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(c.connect(server.port()));
      callers.back()->send("big");
    }
    ASSERT_TRUE(wait_until([&] { return answers.started() == kFit; })) << answers.started();
    EXPECT_FALSE(wait_until([&] { return answers.started() > kFit; }, std::chrono::milliseconds(300)));
    {
      const auto small = c.connect(server.port());
      small->send("small");
      EXPECT_EQ(small->read(), "ok");
    }
    // Answered but unread, the answers make room only as the system's
    // socket buffers take them.
    EXPECT_TRUE(wait_until([&] {
      answers.answer_all();
      return answers.started() == kCallers + 1;
    }));
    answers.answer_all();
    EXPECT_LE(server.server().peak_held_bytes(), most);
    for (auto& caller : callers) EXPECT_EQ(caller->read().size(), Answers::kBig);
    EXPECT_LE(server.server().peak_held_bytes(), most);

    // The huge one waits while another answer holds room, then goes alone.
    callers[0]->send("big");
    ASSERT_TRUE(wait_until([&] { return answers.started() == kCallers + 2; }));
    callers[1]->send("huge");
    EXPECT_FALSE(wait_until([&] { return answers.started() > kCallers + 2; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(answers.answer_all(), 1u);
    EXPECT_EQ(callers[0]->read().size(), Answers::kBig);
    ASSERT_TRUE(wait_until([&] { return answers.started() == kCallers + 3; }));
    EXPECT_EQ(answers.answer_all(), 1u);
    EXPECT_EQ(callers[1]->read().size(), Answers::kHuge);
    EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; }));
  }
}

}  // namespace answer_room
}  // namespace
}  // namespace vl::http::test
