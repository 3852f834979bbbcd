// What a command or task wrote to standard output, line by line, with each log
// line's timestamp taken off so that tests can compare exact texts.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/stdout_capture.h"

namespace vl_node::test {

// Runs `body` with plain logging at `filter` (nullptr: the variable unset, so
// the default) and puts the default filter back afterwards.
template <typename F>
std::vector<std::string> logged(F&& body, const char* filter = nullptr) {
  vl::test::init_plain_logging(filter);
  vl::test::StdoutCapture capture;
  body();
  std::istringstream out(capture.take());
  std::vector<std::string> lines;
  // Log events start with a time stamp; other lines are kept whole.
  for (std::string line; std::getline(out, line);) lines.push_back(vl::test::without_timestamp(line));
  vl::test::init_plain_logging();
  return lines;
}

}  // namespace vl_node::test
