// Many clients at once over HTTP/1.1, HTTP/2 and WebSocket, honest ones among
// hostile ones, against a server with a small memory budget whose handlers
// work for a while on a pool. Whatever the clients do, the server's count
// stays between what live handlers hold and the budget plus its slack, no
// request waits for room that is there once the server has settled, an honest
// call is told "busy" only when its room never fitted while it was first in
// line, and all of it returns to zero once the clients and the handlers are
// gone.
//
// Random: it prints its seed; VL_HOSTILE_SEED=<seed> replays a run's script
// (the clients, what each does and where it stops), VL_HOSTILE_SECONDS=<n>
// runs it longer (bench/hostile_mix.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/http/h2_frames.h"
#include "tests/unit/http/h2_reader.h"
#include "tests/unit/http/poll_socket.h"
#include "tests/unit/http/raw_websocket.h"
#include "tests/unit/http/test_server.h"

namespace vl::http::test {
namespace {
namespace hostile_mix {

using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;
using std::chrono::milliseconds;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kBudget = 2 * kMiB;
constexpr std::size_t kConnectionBytes = 768 * kKiB;
constexpr std::size_t kBodyLimit = 256 * kKiB;
// The protocol's first window, which the server keeps for request bodies.
constexpr std::size_t kH2Window = 65535;
// Below this a connection's bytes stay out of the server's count.
constexpr std::size_t kUncountedBytes = 4 * kKiB;
// What one connection may hold beside the budget's own test: what it reads
// under the read floor, one read more, and its small answers, which start
// whatever the others hold. All connections together never pass kSlackCap.
constexpr std::size_t kSlackPerConnection = 4 * kAlwaysReadBytes;
constexpr std::size_t kSlackCap = 64 * kMiB;
constexpr milliseconds kAdmission{2000};
// An honest call's body stays under the read floor, as small calls' do.
constexpr std::size_t kHonestBody = kAlwaysReadBytes - 8 * kKiB;
// The client side's deadlines: long enough for any honest wait the server's
// own time-outs allow.
constexpr auto kAnswerDeadline = std::chrono::seconds(20);
constexpr auto kSettleDeadline = std::chrono::seconds(20);
constexpr auto kSettleStill = milliseconds(60);

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

std::size_t pick(Rng& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// What a call asks of its handler, written in its target or at the start of
// its message: "/w/<id>/<answer room>/<answer size>/<work ms>/<skip if gone>/".
struct Work {
  std::uint64_t id = 0;
  std::size_t room = kKiB;
  std::size_t size = 0;
  unsigned ms = 0;
  unsigned skip_if_gone = 0;

  std::string path() const {
    return "/w/" + std::to_string(id) + "/" + std::to_string(room) + "/" + std::to_string(size) + "/" +
           std::to_string(ms) + "/" + std::to_string(skip_if_gone) + "/";
  }
  static std::optional<Work> parse(std::string_view text) {
    const std::string head(text.substr(0, 96));
    Work w;
    unsigned long long id = 0;
    if (std::sscanf(head.c_str(), "/w/%llu/%zu/%zu/%u/%u/", &id, &w.room, &w.size, &w.ms, &w.skip_if_gone) != 5) {
      return std::nullopt;
    }
    w.id = id;
    return w;
  }
};

// A few threads that run the handlers' work, as the programs' pools do.
class MixPool {
 public:
  explicit MixPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~MixPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    threads_.clear();
  }
  void post(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// One HTTP/2 connection written frame by frame; it reads the server's frames
// only when asked, so that a client can stall.
class MixH2 {
 public:
  // `open_window`: the client takes answers of any size without window
  // updates.
  MixH2(std::uint16_t port, bool open_window, bool stalls = false) : socket_(port, stalls) {
    std::string start(kPreface);
    start += h2_frame(0x4, 0, 0, open_window ? std::string("\x00\x04\x7f\xff\xff\xff", 6) : std::string());
    if (open_window) start += h2_frame(0x8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
    socket_.send_all(start);
  }
  MixH2(const MixH2&) = delete;
  MixH2& operator=(const MixH2&) = delete;

  // A request with `body` bytes of body, ended unless `end` is false.
  bool request(std::uint32_t stream, const Work& work, std::size_t body, bool end) {
    const std::string path = work.path();
    std::string block = body > 0 ? "\x83" : "\x82";  // POST or GET
    block += '\x04';                                 // :path, a literal
    block += static_cast<char>(path.size());
    block += path;
    block += "\x86";                       // :scheme http
    block += std::string("\x01\x01x", 3);  // :authority x
    std::string bytes = h2_frame(0x1, body == 0 && end ? 0x5 : 0x4, stream, block);
    while (body > 0) {
      const std::size_t n = std::min<std::size_t>(body, 16000);
      body -= n;
      bytes += h2_frame(0x0, end && body == 0 ? 0x1 : 0x0, stream, std::string(n, 'u'));
    }
    return socket_.send_all(bytes);
  }
  bool cancel(std::uint32_t stream) { return socket_.send_all(h2_frame(0x3, 0, stream, std::string("\0\0\0\x08", 4))); }
  // The status the server answered `stream` with; 0 when it reset the stream
  // or ended the connection instead, or the deadline passed.
  int status(std::uint32_t stream, Clock::time_point until) {
    for (;;) {
      const Seen& seen = streams_[stream];
      if (seen.reset) return 0;
      if (seen.ended) return seen.status;
      if (!read_frame(until)) return 0;
    }
  }
  // Reads what comes until `until`, for a client that reads a while.
  void read_until(Clock::time_point until) {
    while (read_frame(until)) {
    }
  }
  PollSocket& socket() { return socket_; }

 private:
  struct Seen {
    int status = 0;
    bool ended = false;
    bool reset = false;
  };

  bool read_frame(Clock::time_point until) {
    H2Frame frame;
    if (!h2_read_frame(socket_, until, frame)) return false;
    Seen& seen = streams_[frame.stream];
    if (frame.type == 0x1) {
      // Every block goes through the decoder, whose table the next ones use.
      for (const Header& field : decoder_.decode(frame.payload).value_or(std::vector<Header>{})) {
        if (field.name == ":status") seen.status = std::atoi(field.value.c_str());
      }
    }
    if (frame.type == 0x3) seen.reset = true;
    if (frame.type == 0x4 && !(frame.flags & 0x1)) socket_.send_all(h2_frame(0x4, 0x1, 0, ""));
    if ((frame.type == 0x0 || frame.type == 0x1) && (frame.flags & 0x1)) seen.ended = true;
    return true;
  }

  PollSocket socket_;
  H2HeaderDecoder decoder_;
  std::map<std::uint32_t, Seen> streams_;
};

std::string h1_request(const Work& work, std::size_t body, std::size_t declared) {
  std::string r = (declared > 0 ? "POST " : "GET ") + work.path() + " HTTP/1.1\r\nHost: x\r\n";
  if (declared > 0) r += "Content-Length: " + std::to_string(declared) + "\r\n";
  return r + "\r\n" + std::string(body, 'b');
}

// Reads one HTTP/1.1 answer whole; its status, or 0 when none came whole.
// `slow`: a few kilobytes at a time, with pauses.
int read_h1_answer(PollSocket& socket, Clock::time_point until, bool slow) {
  const std::size_t end = socket.fill_head(until);
  if (end == std::string::npos || socket.in.size() < 12) return 0;
  std::string head = socket.in.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = head.find("content-length:");
  const std::size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 15, nullptr, 10);
  for (std::size_t want = end; want < end + length;) {
    want = slow ? std::min(end + length, socket.in.size() + 8 * kKiB) : end + length;
    if (!socket.fill(want, until)) return 0;
    if (slow) std::this_thread::sleep_for(milliseconds(1));  // the client's own pace, not a wait
  }
  const int status = std::atoi(socket.in.c_str() + 9);
  socket.in.erase(0, end + length);
  return status;
}

// The server, its handlers and what they hold, the clients, and the watcher
// that checks the server's figures against them.
class Mix {
 public:
  Mix(std::uint64_t seed, std::chrono::seconds duration)
      : seed_(seed), duration_(duration), script_(seed), server_(options(), 2) {}

  void run() {
    std::jthread watcher([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        check_count();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto end = Clock::now() + duration_;
    while (Clock::now() < end && !failed_kind("did not settle")) step();
    finish();
    watcher.request_stop();
    watcher.join();
    check_count();
    check_zero();
  }

  std::vector<std::string> failures() {
    const std::lock_guard lock(failures_mutex_);
    return failures_;
  }
  std::string summary() {
    return "seed " + std::to_string(seed_) + ": " + std::to_string(steps_.load()) + " steps, " +
           std::to_string(clients_) + " clients, " + std::to_string(honest_calls_.load()) + " honest calls (" +
           std::to_string(busy_.load()) + " busy), " + std::to_string(handled_.load()) + " calls handled, peak " +
           std::to_string(server_.server().peak_held_bytes()) + " bytes held of a " + std::to_string(kBudget) +
           "-byte budget";
  }

 private:
  // --- the server and its handlers ---

  Options options() {
    Options o;
    o.io_threads = 2;
    o.max_connections = 1000;
    o.max_body_bytes = kBodyLimit;
    o.max_header_bytes = 8 * kKiB;
    o.max_connection_bytes = kConnectionBytes;
    o.memory_budget_bytes = kBudget;
    o.timeouts.head = std::chrono::seconds(10);
    o.timeouts.body = std::chrono::seconds(10);
    o.timeouts.body_grace = std::chrono::seconds(10);
    o.timeouts.request = std::chrono::seconds(60);
    o.timeouts.idle = std::chrono::seconds(10);
    o.timeouts.write = std::chrono::seconds(10);
    o.timeouts.admission = kAdmission;
    o.answer_bytes = [](const Request& r) {
      const auto w = Work::parse(r.target);
      return w ? w->room : kKiB;
    };
    o.on_request = [this](Request r, Responder respond) {
      const auto w = Work::parse(r.target);
      if (!w) return respond(make_response(404, "text/plain", "no such work"));
      work_on_pool(*w, r.body.size(), std::move(respond),
                   [](std::string answer) { return make_response(200, "text/plain", std::move(answer)); });
    };
    o.websocket.max_message_bytes = kBodyLimit;
    o.websocket.idle_timeout = std::chrono::seconds(10);
    o.websocket.answer_bytes = [](std::string_view m) {
      const auto w = Work::parse(m);
      return w ? w->room : kKiB;
    };
    o.websocket.on_busy = [](std::string_view) { return std::optional<std::string>("busy"); };
    o.websocket.on_message = [this](std::string m, MessageReply reply) {
      const auto w = Work::parse(m);
      if (!w) return reply(std::string("no such work"));
      work_on_pool(*w, m.size(), std::move(reply), [](std::string answer) { return std::optional(std::move(answer)); });
    };
    return o;
  }

  // The handler holds its answer's room, and its body where the server counts
  // one, from its call until it answers or drops its reply; it says so before
  // the server hears of it.
  template <typename ReplyType, typename Make>
  void work_on_pool(const Work& w, std::size_t body, ReplyType reply, Make make) {
    const std::size_t holds = w.room + (body >= kUncountedBytes ? body : 0);
    {
      const std::lock_guard lock(mutex_);
      live_bytes_ += holds;
      ++live_calls_;
      if (auto call = honest_.find(w.id); call != honest_.end()) call->second.started = true;
    }
    pool_.post([this, w, holds, reply = std::move(reply), make]() mutable {
      const bool skip = w.skip_if_gone && reply.caller()->gone();
      if (!skip && w.ms > 0) std::this_thread::sleep_for(milliseconds(w.ms));  // the work itself
      {
        const std::lock_guard lock(mutex_);
        live_bytes_ -= holds;
        --live_calls_;
      }
      ++handled_;
      if (skip) {
        ReplyType dropped = std::move(reply);
      } else {
        reply(make(std::string(w.size, 'a')));
      }
    });
  }

  Work random_work(Rng& rng, bool large) {
    Work w;
    w.id = next_id_++;
    w.room = large ? pick(rng, 192 * kKiB, 768 * kKiB) : pick(rng, 1 * kKiB, 60 * kKiB);
    w.size = pick(rng, w.room / 4, w.room);
    w.ms = static_cast<unsigned>(pick(rng, 0, 50));
    w.skip_if_gone = chance(rng, 0.5) ? 1 : 0;
    return w;
  }

  // --- the checks ---

  void fail(const std::string& kind, const std::string& detail) {
    const std::lock_guard lock(failures_mutex_);
    if (!failed_kinds_.insert(kind).second) return;
    failures_.push_back(kind + " (step " + std::to_string(steps_.load()) + "): " + detail);
  }
  bool failed_kind(const std::string& kind) {
    const std::lock_guard lock(failures_mutex_);
    return failed_kinds_.contains(kind);
  }

  // The count never falls below what live handlers hold (they give nothing
  // back while the lock is held), and never passes the budget plus the
  // floors' slack plus the one connection that reads on over the budget.
  void check_count() {
    Server& s = server_.server();
    std::size_t held = 0;
    std::size_t live = 0;
    {
      const std::lock_guard lock(mutex_);
      held = s.held_bytes();
      live = live_bytes_;
    }
    if (held < live) {
      fail("count below what live handlers hold",
           std::to_string(held) + " counted, " + std::to_string(live) + " held by live handlers");
    }
    const std::size_t connections = std::max(s.active_connections(), open_.load()) + 2;
    const std::size_t bound = kBudget + std::min(kSlackCap, connections * kSlackPerConnection) + kConnectionBytes;
    const std::size_t now = s.held_bytes();
    if (now > bound) {
      fail("count over the budget and its slack", std::to_string(now) + " counted, bound " + std::to_string(bound) +
                                                      " for " + std::to_string(connections) + " connections");
    }
  }

  struct Figures {
    std::size_t held, admitted, queued, head, active, registered, live_calls;
    bool operator==(const Figures&) const = default;
  };
  Figures figures() {
    Server& s = server_.server();
    Figures f{s.held_bytes(),
              s.admitted_bytes(),
              s.queued_answers(),
              s.queue_head_bytes(),
              s.active_connections(),
              s.registered_connections(),
              0};
    const std::lock_guard lock(mutex_);
    f.live_calls = live_calls_;
    return f;
  }

  // Polls until no handler works and the figures have stood still for
  // kSettleStill; false when that does not happen by the deadline.
  bool settle(Figures& settled) {
    const auto deadline = Clock::now() + kSettleDeadline;
    Figures last = figures();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
      const Figures now = figures();
      if (!(now == last) || now.live_calls > 0) {
        last = now;
        since = Clock::now();
      } else if (Clock::now() - since >= kSettleStill) {
        settled = now;
        return true;
      }
    }
    return false;
  }

  static bool fits(const Figures& f, std::size_t room) {
    return f.admitted == 0 || (f.held <= kBudget && room <= kBudget - f.held);
  }

  // Once settled, no request waits in the queue while its room fits by the
  // count; and an honest call first in line then has seen its room.
  void check_settled() {
    Figures f{};
    if (!settle(f)) {
      const Figures now = figures();
      fail("did not settle", "held " + std::to_string(now.held) + ", live calls " + std::to_string(now.live_calls) +
                                 ", queued " + std::to_string(now.queued));
      return;
    }
    if (f.queued > 0 && fits(f, f.head)) {
      fail("a request waits while its room fits", std::to_string(f.queued) + " queued, the first for " +
                                                      std::to_string(f.head) + " bytes; " + std::to_string(f.held) +
                                                      " counted, " + std::to_string(f.admitted) + " admitted, budget " +
                                                      std::to_string(kBudget));
    }
    const std::lock_guard lock(mutex_);
    for (auto& [id, call] : honest_) {
      // Only the first in line: one behind another (a larger one first, or an
      // earlier stream of its own HTTP/2 connection) waits its turn whatever
      // its own room.
      if (!call.started && f.queued > 0 && call.room == f.head && fits(f, call.room)) call.fitted = true;
    }
  }

  void sent_honest(const Work& w) {
    ++honest_calls_;
    if (w.room <= kAlwaysReadBytes) return;  // never queues
    const std::lock_guard lock(mutex_);
    honest_[w.id] = HonestCall{w.room};
  }
  // `status` 0: no whole answer came.
  void answered_honest(const Work& w, int status, const char* protocol) {
    bool fitted = false;
    {
      const std::lock_guard lock(mutex_);
      if (auto call = honest_.find(w.id); call != honest_.end()) {
        fitted = call->second.fitted;
        honest_.erase(call);
      }
    }
    if (status == 503) ++busy_;
    if (status == 503 && fitted) {
      fail(std::string("honest call busy though its room fitted (") + protocol + ")",
           "call " + std::to_string(w.id) + " for " + std::to_string(w.room) + " bytes");
    } else if (status != 200 && status != 503) {
      fail(std::string("honest call not answered (") + protocol + ")",
           "call " + std::to_string(w.id) + ": status " + std::to_string(status));
    }
  }

  void check_zero() {
    Server& s = server_.server();
    const bool zero = wait_until(
        [&] {
          return s.held_bytes() == 0 && s.admitted_bytes() == 0 && s.queued_answers() == 0 &&
                 s.registered_connections() == 0 && live_calls() == 0;
        },
        std::chrono::seconds(30), milliseconds(10));
    if (!zero) {
      fail("not zero once all have gone", std::to_string(s.held_bytes()) + " counted, " +
                                              std::to_string(s.admitted_bytes()) + " admitted, " +
                                              std::to_string(s.queued_answers()) + " queued, " +
                                              std::to_string(s.registered_connections()) + " connections");
    }
  }
  std::size_t live_calls() {
    const std::lock_guard lock(mutex_);
    return live_calls_;
  }

  // --- the clients ---

  // A client that sets up a lasting state (an unended body or message, an
  // answer it does not read) and ends it when told.
  struct Lingerer {
    std::promise<void> established;
    std::promise<void> release;
    int release_step = 0;
  };

  // Counts a client's connection while it is open.
  struct Open {
    explicit Open(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
    ~Open() { --n_; }
    std::atomic<std::size_t>& n_;
  };

  void honest_http1(Rng rng) {
    const Open open(open_);
    PollSocket socket(port());
    std::vector<Work> works(pick(rng, 1, 3));
    const bool half_close = chance(rng, 0.2);
    const bool slow = chance(rng, 0.2);
    std::string bytes;
    for (Work& w : works) {
      w = random_work(rng, chance(rng, 0.6));
      const std::size_t body = chance(rng, 0.4) ? pick(rng, 1, kHonestBody) : 0;
      bytes += h1_request(w, body, body);
      sent_honest(w);
    }
    socket.send_all(bytes);
    if (half_close) socket.close_sending();
    for (const Work& w : works)
      answered_honest(w, read_h1_answer(socket, Clock::now() + kAnswerDeadline, slow), "HTTP/1.1");
  }

  void honest_http2(Rng rng) {
    const Open open(open_);
    MixH2 h2(port(), true);
    std::vector<Work> works(pick(rng, 1, 4));
    for (std::size_t i = 0; i < works.size(); ++i) {
      works[i] = random_work(rng, chance(rng, 0.6));
      sent_honest(works[i]);
      h2.request(static_cast<std::uint32_t>(2 * i + 1), works[i], chance(rng, 0.4) ? pick(rng, 1, kHonestBody / 4) : 0,
                 true);
    }
    for (std::size_t i = 0; i < works.size(); ++i) {
      answered_honest(works[i], h2.status(static_cast<std::uint32_t>(2 * i + 1), Clock::now() + kAnswerDeadline),
                      "HTTP/2");
    }
  }

  void honest_websocket(Rng rng) {
    const Open open(open_);
    RawWebSocket ws(port());
    const std::size_t count = pick(rng, 1, 3);
    for (std::size_t i = 0; i < count; ++i) {
      const Work w = random_work(rng, chance(rng, 0.6));
      sent_honest(w);
      ws.send(w.path() + std::string(pick(rng, 0, kHonestBody), 'm'));
      const std::string answer = ws.read_text();
      answered_honest(w, answer == "busy" ? 503 : answer.size() == w.size ? 200 : 0, "WebSocket");
    }
  }

  // Clients that leave at a random point, or send what no honest one would.
  void hostile_http1(Rng rng) {
    const Open open(open_);
    const Work w = random_work(rng, chance(rng, 0.5));
    PollSocket socket(port(), chance(rng, 0.5));
    switch (pick(rng, 0, 4)) {
      case 0: {  // mid-head
        const std::string r = h1_request(w, 0, 0);
        socket.send_all(std::string_view(r).substr(0, pick(rng, 1, r.size() - 2)));
        break;
      }
      case 1: {  // mid-body
        const std::size_t declared = pick(rng, 8 * kKiB, kBodyLimit);
        socket.send_all(h1_request(w, pick(rng, 0, declared - 1), declared));
        break;
      }
      case 2:  // over the body limit
        socket.send_all(h1_request(w, pick(rng, 0, 64 * kKiB), kBodyLimit + pick(rng, 1, kBodyLimit)));
        socket.fill_head(Clock::now() + milliseconds(pick(rng, 0, 300)));
        break;
      default: {  // after the body: while it is handled, queued, or half written; pipelined
        std::string bytes;
        for (std::size_t i = pick(rng, 1, 3); i > 0; --i) {
          const std::size_t body = chance(rng, 0.5) ? pick(rng, 1, kBodyLimit) : 0;
          bytes += h1_request(i == 1 ? w : random_work(rng, chance(rng, 0.5)), body, body);
        }
        socket.send_all(bytes);
        if (chance(rng, 0.5)) socket.fill(pick(rng, 1, 256 * kKiB), Clock::now() + milliseconds(pick(rng, 0, 300)));
      }
    }
    if (chance(rng, 0.8)) {
      socket.send_reset();
    } else {
      socket.close_sending();
    }
  }

  void hostile_http2(Rng rng) {
    const Open open(open_);
    MixH2 h2(port(), chance(rng, 0.5));
    const std::size_t streams = pick(rng, 1, 3);
    for (std::size_t i = 0; i < streams; ++i) {
      const auto id = static_cast<std::uint32_t>(2 * i + 1);
      const bool ended = chance(rng, 0.6);
      h2.request(id, random_work(rng, chance(rng, 0.5)), pick(rng, 0, 16 * kKiB), ended);
      if (chance(rng, 0.3)) h2.read_until(Clock::now() + milliseconds(pick(rng, 0, 100)));
      if (chance(rng, 0.6)) h2.cancel(id);
    }
    if (chance(rng, 0.5)) h2.read_until(Clock::now() + milliseconds(pick(rng, 0, 300)));
    if (chance(rng, 0.7)) h2.socket().send_reset();
  }

  void hostile_websocket(Rng rng) {
    const Open open(open_);
    RawWebSocket ws(port());
    const Work w = random_work(rng, chance(rng, 0.5));
    switch (pick(rng, 0, 2)) {
      case 0:  // mid-message
        ws.send_part(pick(rng, 8 * kKiB, kBodyLimit), pick(rng, 0, 8 * kKiB - 1));
        break;
      case 1:  // a close frame while its answer is made
        ws.send(w.path() + std::string(pick(rng, 0, 16 * kKiB), 'm'));
        ws.send_close();
        break;
      default:  // gone while answered
        ws.send(w.path() + std::string(pick(rng, 0, 16 * kKiB), 'm'));
        if (chance(rng, 0.3)) ws.send(random_work(rng, true).path());
    }
    if (chance(rng, 0.7)) {
      ws.send_reset();
    } else {
      ws.close_sending();
    }
  }

  // An unended body or message, or an answer left unread, until released.
  void lingering(Rng rng, const std::shared_ptr<Lingerer>& l) {
    const Open open(open_);
    const int protocol = static_cast<int>(pick(rng, 0, 2));
    const bool unended = chance(rng, 0.6);
    const Work w = random_work(rng, !unended);
    const bool reset = chance(rng, 0.7);
    const auto released = l->release.get_future();
    const auto wait_release = [&] {
      l->established.set_value();
      released.wait_for(std::chrono::minutes(5));
    };
    const bool stalls = !unended;
    if (protocol == 0) {
      PollSocket socket(port(), stalls);
      const std::size_t declared = pick(rng, 64 * kKiB, kBodyLimit);
      socket.send_all(unended ? h1_request(w, pick(rng, declared / 2, declared - 1), declared) : h1_request(w, 0, 0));
      wait_release();
      if (reset) return socket.send_reset();
      if (!unended) read_h1_answer(socket, Clock::now() + kAnswerDeadline, false);
      socket.close_sending();
    } else if (protocol == 1) {
      MixH2 h2(port(), true, stalls);
      h2.request(1, w, unended ? pick(rng, 8 * kKiB, kH2Window - 1) : 0, !unended);
      wait_release();
      if (reset) return h2.socket().send_reset();
      if (unended) {
        h2.cancel(1);
      } else {
        h2.status(1, Clock::now() + kAnswerDeadline);
      }
    } else {
      RawWebSocket ws(port(), stalls);
      if (unended) {
        ws.send_part(kBodyLimit, pick(rng, kBodyLimit / 4, kBodyLimit - 1));
      } else {
        ws.send(w.path());
      }
      wait_release();
      if (reset) return ws.send_reset();
      ws.close_sending();
    }
  }

  // --- the script ---

  void step() {
    ++steps_;
    Rng rng(script_());
    // A calm step starts with nothing lingering and adds nothing that
    // lingers: what a reset frees then shows in the count, not hidden behind
    // what lingering clients hold.
    const bool calm = chance(rng, 0.3);
    if (calm) release([](const Lingerer&) { return true; });
    std::vector<std::jthread> one_shots;
    std::vector<std::shared_ptr<Lingerer>> established;
    std::erase_if(honest_threads_, [](const auto& honest) { return honest.first->load(); });
    const std::size_t honest = pick(rng, 1, 4);
    for (std::size_t n = honest; n > 0; --n) {
      static constexpr void (Mix::*kHonest[])(Rng) = {&Mix::honest_http1, &Mix::honest_http2, &Mix::honest_websocket};
      auto done = std::make_shared<std::atomic<bool>>(false);
      honest_threads_.emplace_back(done, std::jthread([this, done, call = kHonest[pick(rng, 0, 2)], seed = rng()] {
                                     (this->*call)(Rng(seed));
                                     *done = true;
                                   }));
    }
    for (std::size_t n = pick(rng, 2, 5); n > 0; --n) {
      static constexpr void (Mix::*kHostile[])(Rng) = {&Mix::hostile_http1, &Mix::hostile_http2,
                                                       &Mix::hostile_websocket};
      one_shots.emplace_back(kHostile[pick(rng, 0, 2)], this, Rng(rng()));
    }
    for (std::size_t n = calm ? 0 : pick(rng, 2, 5); n > 0; --n) {
      auto l = std::make_shared<Lingerer>();
      l->release_step = steps_ + static_cast<int>(pick(rng, 1, 3));
      lingerers_.push_back({l, std::jthread(&Mix::lingering, this, Rng(rng()), l)});
      established.push_back(l);
    }
    clients_ += honest + one_shots.size() + established.size();
    one_shots.clear();
    for (const auto& l : established) l->established.get_future().wait_for(kAnswerDeadline);
    check_settled();
    // One at a time, each followed by a check: room freed by a lingering
    // client's end must reach the waiters on its own, not with the next one's.
    for (bool more = true; more;) {
      bool first = true;
      more = false;
      release([&](const Lingerer& l) {
        const bool due = l.release_step <= steps_;
        if (due && !first) more = true;
        const bool now = due && first;
        first = first && !due;
        return now;
      });
      if (!first) check_settled();
    }
  }

  void release(const std::function<bool(const Lingerer&)>& due) {
    std::vector<std::jthread> ending;
    for (auto it = lingerers_.begin(); it != lingerers_.end();) {
      if (!due(*it->first)) {
        ++it;
        continue;
      }
      it->first->release.set_value();
      ending.push_back(std::move(it->second));
      it = lingerers_.erase(it);
    }
  }

  void finish() {
    release([](const Lingerer&) { return true; });
    honest_threads_.clear();
  }

  std::uint16_t port() const { return server_.port(); }

  const std::uint64_t seed_;
  const std::chrono::seconds duration_;
  Rng script_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> open_{0};
  std::atomic<int> steps_{0};
  std::size_t clients_ = 0;
  std::atomic<std::size_t> honest_calls_{0};
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::size_t> handled_{0};

  std::mutex mutex_;  // guards what follows
  std::size_t live_bytes_ = 0;
  std::size_t live_calls_ = 0;
  struct HonestCall {
    std::size_t room = 0;
    bool started = false;  // its handler was called
    bool fitted = false;   // its room fitted at a settled moment while it waited first in line
  };
  std::map<std::uint64_t, HonestCall> honest_;

  std::mutex failures_mutex_;
  std::set<std::string> failed_kinds_;
  std::vector<std::string> failures_;

  MixPool pool_{4};
  TestServer server_;  // after the pool: it stops before the pool's jobs are dropped
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> honest_threads_;
  std::vector<std::pair<std::shared_ptr<Lingerer>, std::jthread>> lingerers_;
};

TEST(HostileMix, TheCountHoldsWhateverTheClientsDo) {
  const std::uint64_t seed = env_number("VL_HOSTILE_SEED", std::random_device{}());
  const auto seconds = std::chrono::seconds(env_number("VL_HOSTILE_SECONDS", 6));
  std::printf("hostile mix: seed %llu (VL_HOSTILE_SEED=%llu replays it), %lld s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
              static_cast<long long>(seconds.count()));
  std::fflush(stdout);
  Mix mix(seed, seconds);
  mix.run();
  std::printf("hostile mix: %s\n", mix.summary().c_str());
  for (const std::string& failure : mix.failures()) ADD_FAILURE() << "seed " << seed << ": " << failure;
}

}  // namespace hostile_mix
}  // namespace
}  // namespace vl::http::test
