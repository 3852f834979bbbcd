// HTTP/2 streams and the room their answers hold: large answers get room in
// arrival order across connections, one request per connection in the
// server's queue; small calls start at once whatever the large ones wait for;
// a waiter that finds no room in time is answered busy and the connection goes
// on; a reset waiter leaves at once. An answer made while its client still
// owes body bytes holds only its own size, and the stream cannot stay open on
// those bytes past the body's deadlines.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/h2_reader.h"
#include "tests/unit/http/poll_socket.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {
namespace h2_admission {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct H2Answer {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string failure;  // why no whole answer came

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// One HTTP/2 connection written frame by frame, its answers decoded with the
// library's own header codec, over a socket that gives up at a deadline.
class H2Wire {
 public:
  explicit H2Wire(std::uint16_t port) : socket_(port) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    send(std::string(kPreface) + h2_frame(0x4, 0, 0, ""));
  }
  ~H2Wire() { nghttp2_hd_deflate_del(deflater_); }
  H2Wire(const H2Wire&) = delete;
  H2Wire& operator=(const H2Wire&) = delete;

  void send(std::string_view bytes) {
    if (!socket_.send_all(bytes)) ADD_FAILURE() << "send: " << std::strerror(errno);
  }
  // A request's HEADERS frame, which ends the stream unless `end` is false.
  void request(std::uint32_t stream, std::string_view method, std::string_view path,
               const std::vector<Header>& extra = {}, bool end = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::string(method)}, {":path", std::string(path)}, {":scheme", "http"}, {":authority", "x"}};
    for (const Header& h : extra) fields.emplace_back(h.name, h.value);
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                            nva.data(), nva.size());
    ASSERT_GE(n, 0);
    block.resize(static_cast<std::size_t>(n));
    send(h2_frame(0x1, end ? 0x5 : 0x4, stream, block));
  }
  // `bytes` of body in frames of the smallest maximum frame size.
  void data(std::uint32_t stream, std::size_t bytes, bool end) {
    constexpr std::size_t kFrame = 16000;
    do {
      const std::size_t n = std::min(bytes, kFrame);
      bytes -= n;
      send(h2_frame(0x0, end && bytes == 0 ? 0x1 : 0x0, stream, std::string(n, 'u')));
    } while (bytes > 0);
  }
  void cancel(std::uint32_t stream) { send(h2_frame(0x3, 0, stream, std::string("\x00\x00\x00\x08", 4))); }

  // The answer on `stream`, once the server has ended it.
  H2Answer answer(std::uint32_t stream) {
    const auto until = PollSocket::Clock::now() + PollSocket::kDeadline;
    while (!streams_[stream].ended && !streams_[stream].reset) {
      if (!read_frame(until)) {
        H2Answer none;
        none.failure = "stream " + std::to_string(stream) + " not ended";
        return none;
      }
    }
    H2Answer answer = streams_[stream].answer;
    if (!streams_[stream].ended) answer.failure = "reset, code " + std::to_string(*streams_[stream].reset);
    return answer;
  }
  // The code of the server's RST_STREAM for `stream`, once it comes.
  std::optional<std::uint32_t> reset_code(std::uint32_t stream) {
    const auto until = PollSocket::Clock::now() + PollSocket::kDeadline;
    while (!streams_[stream].reset) {
      if (!read_frame(until)) return std::nullopt;
    }
    return streams_[stream].reset;
  }
  // Whether the server sends GOAWAY.
  bool goaway() {
    const auto until = PollSocket::Clock::now() + PollSocket::kDeadline;
    while (!goaway_) {
      if (!read_frame(until)) return false;
    }
    return true;
  }

 private:
  struct Seen {
    H2Answer answer;
    bool ended = false;
    std::optional<std::uint32_t> reset;
  };

  // Reads one frame and files it; false when none came in time.
  bool read_frame(std::chrono::steady_clock::time_point until) {
    H2Frame frame;
    if (!h2_read_frame(socket_, until, frame)) return false;
    file(frame.type, frame.flags, frame.stream, std::move(frame.payload));
    return true;
  }

  void file(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string payload) {
    Seen& seen = streams_[stream];
    if (type == 0x0) {
      seen.answer.body += payload;
      // Window for what came, so that answers of any size arrive.
      if (!payload.empty()) {
        std::string increment;
        for (int shift = 24; shift >= 0; shift -= 8) increment += static_cast<char>(payload.size() >> shift);
        send(h2_frame(0x8, 0, 0, increment) + h2_frame(0x8, 0, stream, increment));
      }
    } else if (type == 0x1) {
      decode(seen.answer, payload);
    } else if (type == 0x3 && payload.size() == 4) {
      seen.reset = std::uint32_t{static_cast<std::uint8_t>(payload[0])} << 24 |
                   std::uint32_t{static_cast<std::uint8_t>(payload[1])} << 16 |
                   std::uint32_t{static_cast<std::uint8_t>(payload[2])} << 8 | static_cast<std::uint8_t>(payload[3]);
    } else if (type == 0x4 && !(flags & 0x1)) {
      send(h2_frame(0x4, 0x1, 0, ""));
    } else if (type == 0x7) {
      goaway_ = true;
    }
    if ((type == 0x0 || type == 0x1) && (flags & 0x1)) seen.ended = true;
  }

  void decode(H2Answer& answer, const std::string& block) {
    const auto fields = decoder_.decode(block);
    if (!fields) {
      answer.failure = "undecodable header block";
      return;
    }
    for (const Header& field : *fields) {
      if (field.name == ":status") {
        answer.status = std::stoi(field.value);
      } else {
        answer.headers.push_back(field);
      }
    }
  }

  PollSocket socket_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  H2HeaderDecoder decoder_;
  std::map<std::uint32_t, Seen> streams_;
  bool goaway_ = false;
};

// A body far over the limit, declared and never sent, on a route that answers
// without reading it (the server hands the request on at its head): the
// answer is ready while the client still owes all of its body.
TEST(H2Admission, AnAnswerReadyBeforeTheBodyEndsHoldsItsOwnSizeAndTheStreamEnds) {
  // Over the limit; the library holds the client to it, so it is what a
  // finishing client sends.
  constexpr std::size_t kDeclared = 40 * kKiB;
  struct Case {
    const char* name;
    bool expects_continue;  // the answer goes out at once
    bool short_deadlines;   // the client never finishes
  };
  const std::vector<Case> cases = {
      {"held until the client ends its upload", false, false},
      {"held, and the client stops sending", false, true},
      {"sent at once to a client that asked to hear first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.max_body_bytes = 16 * kKiB;
    options.deliver_over_limit = true;
    if (c.short_deadlines) {
      options.timeouts.body = std::chrono::milliseconds(200);
      options.timeouts.body_grace = std::chrono::milliseconds(200);
      options.timeouts.request = std::chrono::seconds(2);
    }
    std::atomic<int> reached{0};
    options.on_request = sync_handler([&reached](const Request&) {
      ++reached;
      return make_response(200, "text/plain", "ready");
    });
    TestServer server(std::move(options));

    H2Wire wire(server.port());
    std::vector<Header> head = {{"content-length", std::to_string(kDeclared)}};
    if (c.expects_continue) head.push_back({"expect", "100-continue"});
    wire.request(1, "POST", "/upload", head, /*end=*/false);

    if (c.expects_continue) {
      const H2Answer answer = wire.answer(1);
      EXPECT_EQ(answer.failure, "");
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "ready");
      // The stream ends with the answer: what the client sends meanwhile is
      // dropped, its window given back, and the connection serves on.
      EXPECT_EQ(wire.reset_code(1), std::optional<std::uint32_t>(0));
      wire.data(1, 100 * kKiB, /*end=*/false);
      wire.request(3, "GET", "/next");
      const H2Answer next = wire.answer(3);
      EXPECT_EQ(next.failure, "");
      EXPECT_EQ(next.body, "ready");
    } else if (c.short_deadlines) {
      // The held answer (or 408) ends the stream, then the connection goes.
      const H2Answer answer = wire.answer(1);
      EXPECT_EQ(answer.failure, "");
      EXPECT_TRUE(answer.status == 200 || answer.status == 408) << answer.status;
      EXPECT_TRUE(wire.goaway());
      EXPECT_TRUE(wait_until([&] { return server.server().active_connections() == 0; })) << server.state();
    } else {
      // The 10 MiB held for the answer shrinks to the answer while the
      // client sends on.
      ASSERT_TRUE(wait_until([&] { return reached.load() == 1; }));
      EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() < 4 * kKiB; })) << server.server().held_bytes();
      wire.data(1, kDeclared, /*end=*/true);
      const H2Answer answer = wire.answer(1);
      EXPECT_EQ(answer.failure, "");
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "ready");
    }
    EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
  }
}

// Requests to "/big..." are held until the test answers them, each with room
// for 30 MiB of a budget of 48: one at a time fits. Others are answered at
// once, with 1 KiB of room.
class LargeCalls {
 public:
  static constexpr std::size_t kLarge = 30 * kMiB;

  Options options(std::chrono::milliseconds admission = std::chrono::seconds(30)) {
    Options o;
    o.memory_budget_bytes = 48 * kMiB;
    o.timeouts.admission = admission;
    o.answer_bytes = [](const Request& r) { return r.target.starts_with("/big") ? kLarge : kKiB; };
    o.on_request = [this](Request request, Responder respond) {
      if (!request.target.starts_with("/big")) {
        respond(make_response(200, "text/plain", "ok"));
        return;
      }
      const std::lock_guard lock(mutex_);
      seen_.push_back(request.target);
      held_.emplace_back(request.target, std::move(respond));
    };
    return o;
  }
  // The large calls that reached the handler, in order.
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  bool wait_for(std::size_t count) {
    return wait_until([&] { return seen().size() >= count; });
  }
  void answer(const std::string& target) {
    std::optional<Responder> respond;
    {
      const std::lock_guard lock(mutex_);
      auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == target; });
      ASSERT_NE(it, held_.end()) << target;
      respond.emplace(std::move(it->second));
      held_.erase(it);
    }
    (*respond)(make_response(200, "text/plain", "done " + target));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::pair<std::string, Responder>> held_;
};

// A small call on `wire`, answered at once; since a connection's frames are
// taken in order, what it sent before is in place when the answer comes.
void expect_small_call(H2Wire& wire, std::uint32_t stream) {
  SCOPED_TRACE("small call on stream " + std::to_string(stream));
  wire.request(stream, "GET", "/small");
  const H2Answer answer = wire.answer(stream);
  EXPECT_EQ(answer.failure, "");
  EXPECT_EQ(answer.body, "ok");
}

TEST(H2Admission, LargeAnswersGetRoomInArrivalOrderAcrossConnections) {
  // Each connection's large calls, in the order they are sent: connection
  // `c` sends "/big/<c><n>" on streams 1, 3, ...
  struct Waiter {
    char connection;
    int number;
    bool cancelled;  // reset by its client while it waits
  };
  struct Case {
    const char* name;
    std::vector<Waiter> waiters;
    std::vector<std::string> order;  // the calls that get room, in turn
  };
  const std::vector<Case> cases = {
      {"one each, on four connections",
       {{'a', 1, false}, {'b', 1, false}, {'c', 1, false}, {'d', 1, false}},
       {"/big/a1", "/big/b1", "/big/c1", "/big/d1"}},
      {"a connection's second waits behind the others' first",
       {{'a', 1, false}, {'a', 2, false}, {'b', 1, false}, {'c', 1, false}},
       {"/big/a1", "/big/b1", "/big/c1", "/big/a2"}},
      {"reset waiters leave the queue",
       {{'a', 1, true}, {'a', 2, false}, {'b', 1, false}, {'c', 1, true}, {'d', 1, false}},
       {"/big/b1", "/big/d1", "/big/a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeCalls calls;
    TestServer server(calls.options());
    // The first holds the room until the others wait.
    H2Wire holder(server.port());
    holder.request(1, "GET", "/big/h");
    ASSERT_TRUE(calls.wait_for(1));

    std::map<char, std::unique_ptr<H2Wire>> wires;
    std::map<char, std::uint32_t> next_stream;
    std::map<std::string, std::pair<char, std::uint32_t>> stream_of;
    const auto wire_of = [&](char connection) -> H2Wire& {
      auto& wire = wires[connection];
      if (!wire) {
        wire = std::make_unique<H2Wire>(server.port());
        next_stream[connection] = 1;
      }
      return *wire;
    };
    const auto small_call = [&](char connection) {
      expect_small_call(wire_of(connection), std::exchange(next_stream[connection], next_stream[connection] + 2));
    };
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      const Waiter& w = c.waiters[i];
      const std::string target = "/big/" + std::string(1, w.connection) + std::to_string(w.number);
      H2Wire& wire = wire_of(w.connection);
      const std::uint32_t stream = std::exchange(next_stream[w.connection], next_stream[w.connection] + 2);
      wire.request(stream, "GET", target);
      stream_of[target] = {w.connection, stream};
      const bool last_of_connection = i + 1 == c.waiters.size() || c.waiters[i + 1].connection != w.connection;
      if (last_of_connection) small_call(w.connection);
    }
    for (const Waiter& w : c.waiters) {
      if (!w.cancelled) continue;
      const std::string target = "/big/" + std::string(1, w.connection) + std::to_string(w.number);
      wire_of(w.connection).cancel(stream_of[target].second);
      small_call(w.connection);
    }
    EXPECT_EQ(calls.seen(), std::vector<std::string>{"/big/h"});

    calls.answer("/big/h");
    EXPECT_EQ(holder.answer(1).body, "done /big/h");
    std::vector<std::string> expected = {"/big/h"};
    for (const std::string& target : c.order) {
      expected.push_back(target);
      ASSERT_TRUE(calls.wait_for(expected.size())) << server.state();
      ASSERT_EQ(calls.seen(), expected);
      calls.answer(target);
      const auto [connection, stream] = stream_of[target];
      EXPECT_EQ(wires[connection]->answer(stream).body, "done " + target);
    }
    // Nothing is left holding room: a reset waiter's grant went back.
    EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
    EXPECT_EQ(calls.seen(), expected);
  }
}

// A connection holding a large answer's room while another waits for the
// rest of the budget: its small calls start at once, beside its own large
// ones that wait; those that find no room in time are answered busy, and
// both connections go on.
TEST(H2Admission, SmallCallsStartWhileLargeOnesWaitAndLateWaitersAreAnsweredBusy) {
  LargeCalls calls;
  TestServer server(calls.options(std::chrono::milliseconds(300)));
  H2Wire holder(server.port());
  holder.request(1, "GET", "/big/x");
  ASSERT_TRUE(calls.wait_for(1));
  H2Wire other(server.port());
  other.request(1, "GET", "/big/y");
  expect_small_call(other, 3);

  holder.request(3, "GET", "/big/x2");
  holder.request(5, "GET", "/big/x3");
  expect_small_call(holder, 7);

  struct Late {
    H2Wire* wire;
    std::uint32_t stream;
  };
  for (const Late& late : {Late{&holder, 3}, Late{&holder, 5}, Late{&other, 1}}) {
    SCOPED_TRACE(late.stream);
    const H2Answer busy = late.wire->answer(late.stream);
    EXPECT_EQ(busy.failure, "");
    EXPECT_EQ(busy.status, 503);
    ASSERT_NE(busy.header("retry-after"), nullptr);
    EXPECT_EQ(*busy.header("retry-after"), "5");
  }
  expect_small_call(holder, 9);
  expect_small_call(other, 5);
  EXPECT_EQ(calls.seen(), std::vector<std::string>{"/big/x"});

  calls.answer("/big/x");
  EXPECT_EQ(holder.answer(1).body, "done /big/x");
  EXPECT_TRUE(wait_until([&] { return server.server().held_bytes() == 0; })) << server.server().held_bytes();
}

}  // namespace h2_admission
}  // namespace
}  // namespace vl::http::test
