// Creation times of lineage records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora::lineage {

// Whole seconds since the Unix epoch at `now`. A clock set before the epoch
// must not take the program down: the time becomes 0 and one WARN event of
// `target` says so.
std::uint64_t unix_timestamp(std::chrono::system_clock::time_point now, std::string_view target);

}  // namespace velmora::lineage
