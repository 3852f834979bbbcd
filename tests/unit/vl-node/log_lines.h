// What a command or task wrote to standard output, line by line, with each log
// line's timestamp taken off so that tests can compare exact texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/log_lines.h"

namespace vl_node::test {

// Runs `body` with plain logging at `filter` (nullptr: the variable unset, so
// the default) and puts the default filter back afterwards.
template <typename F>
std::vector<std::string> logged(F&& body, const char* filter = nullptr) {
  setenv("NO_COLOR", "1", 1);
  if (filter) {
    setenv("VL_LOG", filter, 1);
  } else {
    unsetenv("VL_LOG");
  }
  vl::log::init();
  ::testing::internal::CaptureStdout();
  body();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  // Log events start with a time stamp; other lines are kept whole.
  for (std::string line; std::getline(out, line);) lines.push_back(vl::test::without_timestamp(line));
  unsetenv("VL_LOG");
  vl::log::init();
  return lines;
}

}  // namespace vl_node::test
