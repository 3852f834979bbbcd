// A program started in the background for tests of long-running commands:
// its output is collected as it comes, so a test can wait for a line, talk to
// the program meanwhile, and stop it with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace vl::test {

class RunningProcess {
 public:
  RunningProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  // Kills the program if it still runs.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Waits until standard output holds `text`; false when the deadline passes
  // or the program ends first.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits until the program has ended by itself; false when the deadline passes.
  bool wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool running();
  std::string out();
  std::string err();
  // Sends `signal` (when still running), waits for the end and gives what was written.
  ProcessResult stop(int signal);

 private:
  void collect(int out_fd, int err_fd);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
  bool exited_ = false;
  int exit_status_ = -1;
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read
// back and released, for programs that must be told their port.
std::uint16_t free_port();

}  // namespace vl::test
