/*
 * Converts a wall-clock instant to whole Unix seconds; an instant before the epoch is reported
 * through the log and clamped to 0.
 */
#include "lineage/clock.h"

#include "common/log.h"

namespace velmora::lineage {

std::uint64_t unix_timestamp(std::chrono::system_clock::time_point now, std::string_view target) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    vl::log::warn(target, "[lineage] Warning: SystemTime went backwards");
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace velmora::lineage
