// The fork/exec and pipe reading that the process helpers share: a program
// started with its standard output and error on pipes, and a loop that reads
// both until they close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vl::test::detail {

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::optional<std::size_t> output_lines;  // ProcessOptions::output_lines
};

// Starts `program` with standard input from /dev/null; throws when it cannot.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options);

// Reads both streams until both are closed (and closes them); standard output
// only up to `child.output_lines` lines when that is set. `on_data` gets each
// chunk with its stream (0 output, 1 error); `on_closed` each stream's end.
void read_streams(const Spawned& child, const std::function<void(int stream, const char*, std::size_t)>& on_data,
                  const std::function<void(int stream)>& on_closed);

// The exit code, or 128 + signal number, of a status from waitpid.
int exit_status_of(int wait_status);

}  // namespace vl::test::detail
