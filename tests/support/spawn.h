// The fork/exec and pipe reading that the process helpers share: a program
// started with its standard output and error on pipes, and a loop that reads
// both until they close.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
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
// Safe beside other threads: between fork and execve the child makes no
// allocation and takes no lock (async-signal-safe calls only).
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options);

// Reads a child's standard output and error as they come, in as many turns
// as the caller wants, so that each turn can end at a deadline. Standard
// output is read only up to `child.output_lines` lines when that is set.
class StreamReader {
 public:
  using OnData = std::function<void(int stream, const char*, std::size_t)>;  // stream 0 output, 1 error
  using OnClosed = std::function<void(int stream)>;

  explicit StreamReader(const Spawned& child);
  ~StreamReader();  // closes what is still open
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until both streams are closed or `until` passes; true when both are closed.
  bool read_until(std::chrono::steady_clock::time_point until, const OnData& on_data, const OnClosed& on_closed);
  bool done() const { return open_count_ == 0; }

 private:
  void close_stream(int i, const OnClosed& on_closed);

  pollfd fds_[2];
  int open_count_ = 2;
  std::optional<std::size_t> lines_left_;
  bool started_ = false;
};

// Waits for the child to end, until `until`; its status (see exit_status_of)
// once it has, and the child is then reaped.
std::optional<int> reap_until(pid_t pid, std::chrono::steady_clock::time_point until);

// The exit code, or 128 + signal number, of a status from waitpid.
int exit_status_of(int wait_status);

}  // namespace vl::test::detail
