// The process helpers give up on a program that does not end: it is killed
// at the deadline and the test fails with what the program wrote, instead of
// hanging until CTest's own limit with nothing to show.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/running_process.h"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* script;  // run by /bin/sh -c
  // Unset: run_process to the end. Set: started as a RunningProcess, then
  // stopped with this signal once it wrote "ready".
  std::optional<int> stop_signal;
  std::chrono::milliseconds deadline;
  bool times_out;
  int exit_status;
  std::vector<std::string> in_failure;  // texts the failure must show
  // The script ends by itself before it is stopped: the stop must not race
  // the shell's own exit.
  bool ends_first = false;
};

const Case kCases[] = {
    {"ends in time", "echo out; echo err >&2; exit 3", std::nullopt, 20s, false, 3, {}},
    {"hangs after writing",
     "echo out-text; echo err-text >&2; exec sleep 600",
     std::nullopt,
     1s,
     true,
     128 + SIGKILL,
     {"out-text", "err-text", "after 1000 ms and was killed", "3 connections open"}},
    {"closes its output and goes on",
     "echo before-close; exec >&- 2>&-; exec sleep 600",
     std::nullopt,
     1s,
     true,
     128 + SIGKILL,
     {"before-close"}},
    // The program ends, but one it started holds the output open.
    {"leaves a program holding its output", "sleep 600 & echo $!", std::nullopt, 1s, true, 0, {}},
    {"stops on the signal", "echo ready; exec sleep 600", SIGTERM, 20s, false, 128 + SIGTERM, {}},
    {"ignores the signal", "trap '' TERM; echo ready; exec sleep 600", SIGTERM, 1s, true, 128 + SIGKILL, {"ready"}},
    {"ended, a program it started holds its output",
     "sleep 600 & echo $!; echo ready",
     SIGTERM,
     20s,
     false,
     0,
     {},
     true},
};

// A program the script left behind, named by the first line it wrote.
void kill_left_behind(const std::string& out) {
  if (out.empty() || out[0] < '0' || out[0] > '9') return;
  kill(static_cast<pid_t>(std::stol(out)), SIGKILL);
}

TEST(ProcessDeadline, StuckProgramsAreKilledAndReported) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray failures;
    ProcessResult result;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      if (!c.stop_signal) {
        result = run_process("/bin/sh", {"-c", c.script}, ProcessOptions{.deadline = c.deadline, .describe_peer = [] {
                                                                           return std::string("3 connections open");
                                                                         }});
      } else {
        RunningProcess process("/bin/sh", {"-c", c.script});
        const bool ready = process.wait_for_output("ready");
        if (c.ends_first && !process.wait_for_exit()) ADD_FAILURE() << "never ended";
        result = process.stop(*c.stop_signal, c.deadline);
        if (!ready) ADD_FAILURE() << "never ready";
      }
    }
    kill_left_behind(result.out);
    EXPECT_EQ(result.timed_out, c.times_out);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.out << result.err;
    ASSERT_EQ(failures.size(), c.times_out ? 1 : 0);
    if (!c.times_out) continue;
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(message.find(std::string("/bin/sh -c ") + c.script), std::string::npos) << message;
    for (const std::string& text : c.in_failure) EXPECT_NE(message.find(text), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vl::test
