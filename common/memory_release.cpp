#include "common/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vl {

namespace {
constexpr std::size_t kWorthTrimming = 1024 * 1024;
std::atomic<std::int64_t> g_last_trim{0};  // steady-clock ticks
}  // namespace

bool release_memory_after(std::size_t peak_bytes) {
  if (peak_bytes < kWorthTrimming) return true;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t last = g_last_trim.load();
  if (now - last < second || !g_last_trim.compare_exchange_strong(last, now)) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace vl
