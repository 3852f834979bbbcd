// The room held for answers counts against the server's memory budget: a
// request starts only when its answer's room fits in what is left, or when no
// other answer holds room, and small calls start whatever the rest hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/detail/server_state.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"
#include "tests/unit/http/two_holders.h"
#include "tests/unit/http/ws_frames.h"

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
    if (c.other_answer > 0) {
      ASSERT_EQ(other.start_answer(other_room, c.other_answer), detail::ByteBudget::Start::started);
    }
    const std::size_t before = state.held_total.load();
    detail::AnswerRoom room;
    const auto start = self.start_answer(room, c.room);
    EXPECT_EQ(start == detail::ByteBudget::Start::started, c.starts);
    // Small answers' room is counted too, though it never waits.
    EXPECT_EQ(state.held_total.load(), before + (c.starts ? c.room : 0));
    // An answer smaller than its room gives the rest back at once.
    if (c.starts) self.resize_answer(room, 100 * kKiB);
    const bool admitted = c.starts && c.room > detail::kSmallAnswerBytes;
    EXPECT_EQ(state.admission.admitted(), c.other_answer + (admitted ? 100 * kKiB : 0));
    self.end_answer(room);
    other.end_answer(other_room);
    EXPECT_EQ(state.admission.admitted(), 0u);
    EXPECT_EQ(state.held_total.load(), c.other_body < 4 * kKiB ? 0 : c.other_body);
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

// A client's own socket, read with poll() and a deadline: the blocking
// clients' reads go through Asio, which waits again when SO_RCVTIMEO ends a
// receive, so a server that never answers would hang the test, not fail it.
class CallerSocket {
 public:
  static constexpr auto kDeadline = std::chrono::seconds(20);

  explicit CallerSocket(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    }
  }
  ~CallerSocket() {
    if (fd_ >= 0) close(fd_);
  }
  CallerSocket(const CallerSocket&) = delete;
  CallerSocket& operator=(const CallerSocket&) = delete;

  bool send_all(std::string_view bytes) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if ((errno != EAGAIN && errno != EINTR) || !ready(POLLOUT, until)) {
        return false;
      }
    }
    return true;
  }
  // Reads until `in` holds `n` bytes; false when the stream ends or the deadline passes first.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point until) {
    char chunk[64 * 1024];
    while (in.size() < n) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        in.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR) || !ready(POLLIN, until)) {
        return false;
      }
    }
    return true;
  }
  // Reads until `in` holds an answer's head; its end, or npos.
  std::size_t fill_head(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) return end + 4;
      if (!fill(in.size() + 1, until)) return std::string::npos;
    }
  }

  std::string in;

 private:
  bool ready(short events, std::chrono::steady_clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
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
    const auto until = std::chrono::steady_clock::now() + CallerSocket::kDeadline;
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
  CallerSocket socket;
};

struct WsCaller : Caller {
  explicit WsCaller(std::uint16_t port) : socket(port) {
    EXPECT_TRUE(
        socket.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    const std::size_t head_end = socket.fill_head(std::chrono::steady_clock::now() + CallerSocket::kDeadline);
    EXPECT_TRUE(head_end != std::string::npos && socket.in.starts_with("HTTP/1.1 101")) << socket.in;
    if (head_end != std::string::npos) socket.in.erase(0, head_end);
  }
  void send(std::string_view name) override {
    EXPECT_TRUE(socket.send_all(ws_frame_header(name.size()) + std::string(name)));
  }
  // The next message, its frames joined; pings and pongs are passed over.
  std::string read() override {
    const auto until = std::chrono::steady_clock::now() + CallerSocket::kDeadline;
    std::string message;
    for (;;) {
      if (!socket.fill(2, until)) return "no frame";
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(socket.in[i]); };
      std::size_t header = 2;
      std::uint64_t length = byte(1) & 0x7f;
      const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extended > 0) {
        if (!socket.fill(2 + extended, until)) return "no frame";
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(2 + i);
        header += extended;
      }
      if (!socket.fill(header + length, until)) return "a frame cut short";
      const int opcode = byte(0) & 0x0f;
      const bool fin = byte(0) & 0x80;
      if (opcode == 0x8) return "closed";
      if (opcode <= 0x2) message.append(socket.in, header, length);
      socket.in.erase(0, header + length);
      if (opcode <= 0x2 && fin) return message;
    }
  }
  CallerSocket socket;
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
