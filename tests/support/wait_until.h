// The one way tests wait for what another thread or process does: poll a
// condition until it holds or a deadline passes. Never a fixed sleep, which
// is too short on a loaded machine and too long everywhere else.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vl::test {

// Checks `condition` every `step` until it holds or `deadline` has passed,
// and returns its last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vl::test
