// What a task's failure does under each kind: an essential task ends the
// program with its text, a connection task ends alone and the rest goes on.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/spawn.h"

namespace vl {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fail_with(const char* what) {
  throw std::runtime_error(what);
  co_return;
}

asio::awaitable<int> count_to(int n, int& reached) {
  reached = n;
  co_return n;
}

TEST(Spawn, ConnectionTaskFailureEndsThatTaskAndIsWritten) {
  asio::io_context io;
  int reached = 0;
  ::testing::internal::CaptureStderr();
  spawn(io, fail_with("peer sent garbage"), TaskKind::connection, "connection");
  spawn(io, count_to(3, reached), TaskKind::connection, "counter");  // a task with a value
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "connection failed: peer sent garbage\n");
  EXPECT_EQ(reached, 3);
}

TEST(SpawnDeathTest, EssentialTaskFailureEndsTheProgramWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        spawn(io, fail_with("queue broke"), TaskKind::essential, "transaction task");
        io.run();
      },
      ::testing::ExitedWithCode(101), "transaction task failed: queue broke");
}

}  // namespace
}  // namespace vl
