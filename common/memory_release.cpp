/*
 * Trims the allocator's held memory after large peaks, at most once a second across all threads,
 * and fixes its mapping and trim thresholds once at start.
 */
#include "common/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vl {

namespace {
std::atomic<std::int64_t> g_last_trim{0};  // steady-clock ticks
}  // namespace

bool release_memory_after(std::size_t peak_bytes) {
  if (peak_bytes < kWorthTrimmingBytes) return true;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t last = g_last_trim.load();
  // The compare-exchange lets only one of several threads that read the same stamp go on to trim;
  // a thread that loses it returns false and should retry later.
  if (now - last < second || !g_last_trim.compare_exchange_strong(last, now)) return false;
  ::malloc_trim(0);
  return true;
}

void return_large_blocks_at_once() {
  // The allocator's own starting values, kept fixed from here on.
  constexpr int kMapFrom = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMapFrom);
}

}  // namespace vl
