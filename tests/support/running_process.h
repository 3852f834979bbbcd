// A program started in the background for tests that talk to it while it
// runs (a server, a long-running command): its output is collected as it
// comes, a test waits for a line with a deadline, may stop the program with a
// signal, and the program is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace vl::test {

namespace detail {
struct Spawned;
}

class RunningProcess {
 public:
  RunningProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  // Kills (SIGKILL) and reaps the program if it still runs.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Waits until standard output holds `text`; false when the deadline passes
  // or the program ends (both streams closed) first. A line the program writes
  // may reach this reader later than anything else it does (an answer on a
  // socket, say): look for lines with this, never with one look at out().
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // The same for standard error, looking only at what follows its first
  // `from` bytes (so a text written again is not mistaken for the earlier one).
  bool wait_for_error(std::string_view text, std::size_t from = 0,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits until standard output is closed, by the program or by the reader
  // (ProcessOptions::output_lines); false when the deadline passes first.
  bool wait_for_output_end(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits for the program to end by itself and gives its exit status; nullopt
  // when it still runs at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool running();
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  // Sends `signal` (when still running), waits for the end and gives what was
  // written. A program still running at the deadline is killed, and the test
  // fails with what it wrote (ProcessResult::timed_out is then set).
  ProcessResult stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  void collect(const detail::Spawned& child);
  // SIGKILL unless already ended; the reader then gives up on output that a
  // program it started may keep open. Called with mutex_ held.
  void kill_locked();

  std::string program_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::optional<int> exit_status_;
  // Once set, the reader reads what is left in the pipes until then, and no longer.
  std::optional<std::chrono::steady_clock::time_point> stop_reading_at_;
  std::thread reader_;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`, for a
// program whose output cannot say so; false when the deadline passes first.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read
// back and released, for programs that must be told their port up front.
std::uint16_t free_port();

}  // namespace vl::test
