// When a request body must have arrived: the pace of Timeouts::body_min_rate
// after Timeouts::body_grace, within Timeouts::request from the request's
// first byte. Time the server spends not reading is the server's doing and is
// not counted against the pace. Pure arithmetic on the time points given.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/http/server.h"

namespace vl::http::detail {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  BodyPace() = default;
  // `request_start`: the request's first byte; `body_start`: the end of its head.
  BodyPace(const Timeouts& timeouts, Clock::time_point request_start, Clock::time_point body_start)
      : grace_(timeouts.body_grace),
        min_rate_(timeouts.body_min_rate),
        whole_(request_start + timeouts.request),
        body_start_(body_start) {}

  void received(std::size_t bytes) { received_ += bytes; }
  // The head is done only now (HTTP/2 streams start their pace at HEADERS).
  void head_done(Clock::time_point now) { body_start_ = now; }

  // The server stopped and went on reading; both may be repeated.
  void pause(Clock::time_point now) {
    if (paused_) return;
    paused_ = true;
    paused_at_ = now;
  }
  void resume(Clock::time_point now) {
    if (!paused_) return;
    paused_ = false;
    credit_ += now - paused_at_;
  }
  bool paused() const { return paused_; }

  // The time the body must have ended by, with what has come so far.
  Clock::time_point deadline() const {
    if (paused_ || min_rate_ == 0) return whole_;
    // Bodies are bounded far below where this could overflow; the cap keeps
    // it so for any count.
    constexpr std::uint64_t kMaxCounted = std::uint64_t{1} << 32;
    const std::uint64_t counted = std::min<std::uint64_t>(received_, kMaxCounted);
    const auto earned = std::chrono::nanoseconds(counted * 1'000'000'000 / min_rate_);
    const auto paced = body_start_ + grace_ + credit_ + std::chrono::duration_cast<Clock::duration>(earned);
    return std::min(whole_, paced);
  }

 private:
  std::chrono::milliseconds grace_{0};
  std::size_t min_rate_ = 0;
  Clock::time_point whole_ = Clock::time_point::max();
  Clock::time_point body_start_{};
  Clock::duration credit_{0};
  Clock::time_point paused_at_{};
  std::uint64_t received_ = 0;
  bool paused_ = false;
};

}  // namespace vl::http::detail
