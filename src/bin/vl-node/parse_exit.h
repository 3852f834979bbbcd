// What the command-line parser decides instead of a command to run: text to
// write (always ending in a line feed), the stream for it and the exit status.
#pragma once

#include <string>

namespace vl_node {

struct ParseExit {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

}  // namespace vl_node
