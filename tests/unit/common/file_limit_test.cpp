/*
 * Tests `raise_file_limit`, which sets the soft open-file limit to the hard one, and
 * `connections_within`. The latter leaves `reserved` descriptors free when the limit allows.
 * Otherwise it splits the limit in half, and it never returns less than one connection.
 */
#include "common/file_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace vl {
namespace {

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
  const std::size_t limit = raise_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  // An unlimited hard limit cannot be returned as a count, so the returned value is compared only
  // when a finite limit exists.
  if (now.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(limit, static_cast<std::size_t>(now.rlim_cur));
  }
}

TEST(FileLimit, ConnectionsLeaveTheReservedFiles) {
  struct Case {
    std::size_t limit, reserved, connections;
  };
  const Case cases[] = {
      {1048576, 64, 1048512},
      {1024, 64, 960},
      {65, 64, 1},
      {64, 64, 32},  // too small to keep the reserve: half each
      {1, 64, 1},    // never none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connections_within(c.limit, c.reserved), c.connections);
  }
}

}  // namespace
}  // namespace vl
