/*
 * Raises the open-file soft limit to the hard limit and splits the resulting count between
 * connections and reserved descriptors.
 */
#include "common/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace vl {
namespace {

std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return as_count(raised.rlim_cur);
  }
  return as_count(limit.rlim_cur);
}

std::size_t connections_within(std::size_t file_limit, std::size_t reserved) {
  // When the reserve takes the whole limit, half of it still goes to connections: a limit of 100
  // with 256 reserved gives 50, and a limit of 1 gives 1.
  if (file_limit <= reserved) return std::max<std::size_t>(1, file_limit / 2);
  return file_limit - reserved;
}

}  // namespace vl
