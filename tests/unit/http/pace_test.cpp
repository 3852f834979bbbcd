// The arithmetic under the slow-body and memory limits: when a body is due,
// how body storage grows, and which WebSocket frame headers are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/detail/body_pace.h"
#include "common/http/detail/body_storage.h"
#include "common/http/detail/frame_watch.h"
#include "tests/unit/http/ws_frames.h"

namespace vl::http::detail {
namespace {

using std::chrono::seconds;
using vl::http::test::ws_frame_header;
using Clock = std::chrono::steady_clock;

// Each case gives the due time measured from the head's end. It is 20 s of grace plus one second
// per min_rate bytes received, pushed back by time spent paused, and capped by the 600 s limit on
// the whole request, which counts from its first byte.
TEST(BodyPace, DueByGracePlusPaceWithinTheWholeRequest) {
  struct Case {
    const char* name;
    std::size_t min_rate;
    seconds head_took;  // from the request's first byte to the end of its head
    std::size_t received;
    seconds paused_from, paused_for;  // after the head's end; 0 long: never paused
    bool still_paused;
    std::chrono::milliseconds due;  // after the end of the head
  };
  // Worked numbers: 5000 bytes at 500 a second earn 10 s, so 30 s. 4 bytes earn 8 ms, so 20008 ms.
  // 10 MiB would earn hours, so the 600 s cap wins, or 575 s when the head took 25 s. A 40 s pause
  // moves 30 s to 70 s.
  const std::vector<Case> cases = {
      {"nothing came: the grace alone", 500, seconds(0), 0, seconds(0), seconds(0), false, seconds(20)},
      {"each 500 bytes earn a second", 500, seconds(0), 5000, seconds(0), seconds(0), false, seconds(30)},
      {"a byte every 25 s earns next to nothing", 500, seconds(0), 4, seconds(0), seconds(0), false,
       std::chrono::milliseconds(20008)},
      {"a large body meets the whole-request deadline first", 500, seconds(0), 10 << 20, seconds(0), seconds(0), false,
       seconds(600)},
      {"the head's time counts against the whole request", 500, seconds(25), 10 << 20, seconds(0), seconds(0), false,
       seconds(575)},
      {"time the server did not read is not counted", 500, seconds(0), 5000, seconds(5), seconds(40), false,
       seconds(70)},
      {"while the server does not read, only the whole request runs", 500, seconds(0), 0, seconds(5), seconds(1), true,
       seconds(600)},
      {"no pace asked", 0, seconds(0), 0, seconds(0), seconds(0), false, seconds(600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeouts timeouts;
    timeouts.body_grace = seconds(20);
    timeouts.body_min_rate = c.min_rate;
    timeouts.request = seconds(600);
    const Clock::time_point head_end = Clock::now();
    // Starting head_took before the head's end makes the whole-request limit cover the head's own
    // time.
    BodyPace pace(timeouts, head_end - c.head_took, head_end);
    pace.received(c.received);
    if (c.paused_for.count() > 0 || c.still_paused) {
      pace.pause(head_end + c.paused_from);
      // The second pause must not move the pause's start: counting from 6 s, the 40 s case would
      // credit only 39 s and give 69 s, not 70 s.
      pace.pause(head_end + c.paused_from + seconds(1));  // repeated: the first counts
      if (!c.still_paused) pace.resume(head_end + c.paused_from + c.paused_for);
    }
    EXPECT_EQ(pace.paused(), c.still_paused);
    EXPECT_EQ(pace.deadline(), head_end + c.due);
  }
}

// Checks that storage_after predicts exactly the capacity append_body reaches, that storage
// doubles instead of growing by each piece, and that it stops at the ceiling.
TEST(BodyStorage, GrowsToTheBodysCeilingAndNoFurther) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t size;     // what finally comes
    std::size_t piece;    // in appends of this size
    std::size_t ceiling;  // Content-Length, else the limit
    std::size_t most_storage;
  };
  // With a declared length the storage lands on it exactly. Without one, 3 MiB under a 10 MiB
  // limit may double past 3 MiB but stays within 6 MiB. A 10 byte body stays within 16 KiB, and a
  // single 100 byte piece is kept whole over a 50 byte ceiling.
  const std::vector<Case> cases = {
      {"declared length in small pieces", 10 * kMiB, 16 * 1024, 10 * kMiB, 10 * kMiB},
      {"declared length in odd pieces", 3 * kMiB + 7, 65535, 3 * kMiB + 7, 3 * kMiB + 7},
      {"at the limit without a length", 10 * kMiB, 16384, 10 * kMiB, 10 * kMiB},
      {"under the limit without a length: at most twice", 3 * kMiB, 16384, 10 * kMiB, 6 * kMiB},
      {"a tiny body", 10, 10, 10 * kMiB, 16 * 1024},
      {"one piece over a small ceiling still fits", 100, 100, 50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    std::string expected;
    int growths = 0;
    for (std::size_t sent = 0; sent < c.size; sent += c.piece) {
      // The letter changes at each growth, so bytes lost or reordered when storage moves would
      // break the equality checked after the loop.
      const std::string piece(std::min(c.piece, c.size - sent), static_cast<char>('a' + growths % 26));
      const std::size_t before = body.capacity();
      const std::size_t foreseen = storage_after(body, piece.size(), c.ceiling);
      append_body(body, piece, c.ceiling);
      EXPECT_EQ(body.capacity(), foreseen) << "the budgets are told the storage before it is taken";
      if (body.capacity() != before) ++growths;
      expected += piece;
    }
    EXPECT_EQ(body, expected);
    EXPECT_LE(body.capacity(), c.most_storage);
    // Doubling from a small start reaches 10 MiB in about ten growths; growing by each 16 KiB
    // piece would take 640.
    EXPECT_LE(growths, 12) << "storage doubles; it does not grow by each piece";
  }
}

std::string frame(std::size_t length) { return ws_frame_header(length) + std::string(length, 'p'); }

// FrameWatch decides from the length a header declares, before any payload comes, and must do so
// however the header is split across scan calls.
TEST(FrameWatch, RefusesFramesByTheLengthTheyDeclare) {
  constexpr std::uint64_t kMax = 70000;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t before_refused;  // bytes of whole frames ahead of the refused one
    // kTooBig means a length over the bound. kProtocolError means a 64-bit length with its top bit
    // set, which RFC 6455 forbids. Zero means nothing was refused.
    int refusal;
  };
  const std::vector<Case> cases = {
      {"small frames pass", frame(5) + frame(125) + frame(126), 0, 0},
      {"a frame of exactly the bound passes", frame(kMax), 0, 0},
      {"one byte over the bound", frame(5) + ws_frame_header(kMax + 1), frame(5).size(), FrameWatch::kTooBig},
      {"a 16-bit length over a small bound", ws_frame_header(65535), 0, 0},
      {"2^63 declared", frame(1) + ws_frame_header(std::uint64_t{1} << 63), frame(1).size(),
       FrameWatch::kProtocolError},
      {"the largest 64-bit length", ws_frame_header(~std::uint64_t{0}), 0, FrameWatch::kProtocolError},
      {"2^63 - 1 is too big, not a protocol error", ws_frame_header((std::uint64_t{1} << 63) - 1), 0,
       FrameWatch::kTooBig},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 3 bytes split headers across scan calls, while 4096 and the whole input give
    // most headers to one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      // The 16-bit case gets a bound of exactly 65535, so its header, declaring that length, is
      // let through.
      FrameWatch watch(c.name == std::string("a 16-bit length over a small bound") ? 65535 : kMax);
      std::size_t passed = 0;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, c.bytes.size() - at);
        const std::size_t ok = watch.scan(reinterpret_cast<const unsigned char*>(c.bytes.data() + at), n);
        passed += ok;
        // scan returns how many bytes it let through; fewer than offered means the refusal
        // happened inside this piece.
        if (ok < n) break;
      }
      EXPECT_EQ(watch.refusal(), c.refusal);
      if (c.refusal == 0) {
        EXPECT_EQ(passed, c.bytes.size());
      } else {
        // The refused header never passes whole, and nothing after it does.
        EXPECT_GE(passed, c.before_refused);
        EXPECT_LT(passed, c.bytes.size());
        // Once a frame is refused, scan takes nothing more, not even one byte.
        const unsigned char more = 0;
        EXPECT_EQ(watch.scan(&more, 1), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace vl::http::detail
