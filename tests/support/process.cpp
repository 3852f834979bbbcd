/*
 * Runs a child to its end under one deadline. spawn starts it, a StreamReader appends both pipes
 * to the result, and the child is reaped only once both pipes have closed. If output stays open or
 * the child outlives the deadline, the child is killed. Its remaining output is drained for a
 * bounded time, it is reaped with a blocking wait, and the test fails with expiry_report.
 */
#include "tests/support/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/spawn.h"

namespace vl::test {

namespace {

// What a killed program wrote last may still sit in its pipes; a program it
// started may hold them open for ever, so this much is read and no more.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
constexpr std::size_t kReportedTail = 16 * 1024;

// Keeps the last kReportedTail bytes and says how many came before them; for example, 20480 bytes
// give "[... 4096 bytes before]" followed by the final 16384.
std::string tail(const std::string& text) {
  if (text.size() <= kReportedTail) return text;
  return "[... " + std::to_string(text.size() - kReportedTail) + " bytes before]" +
         text.substr(text.size() - kReportedTail);
}

}  // namespace

std::string expiry_report(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline, const std::string& out, const std::string& err,
                          const std::function<std::string()>& describe_peer) {
  std::string command = program;
  for (const std::string& a : args) command += " " + a;
  std::string report = command + "\nstill ran, or held its output open, after " + std::to_string(deadline.count()) +
                       " ms and was killed\n--- its standard output ---\n" + tail(out) +
                       "\n--- its standard error ---\n" + tail(err);
  if (describe_peer) report += "\n--- the other side ---\n" + describe_peer();
  return report;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  const auto until = std::chrono::steady_clock::now() + options.deadline;
  const detail::Spawned child = detail::spawn(program, args, options);
  ProcessResult result;
  const auto on_data = [&](int stream, const char* data, std::size_t size) {
    (stream == 0 ? result.out : result.err).append(data, size);
  };
  // Nothing is recorded on close; read_until's return value already tells whether both streams
  // ended.
  const auto on_closed = [](int) {};
  std::optional<int> status;
  {
    detail::StreamReader reader(child);
    // A pipe still open at the deadline counts as a timeout, just like a child still running.
    if (reader.read_until(until, on_data, on_closed)) status = detail::reap_until(child.pid, until);
    if (!status) {
      result.timed_out = true;
      // Not yet reaped, so the pid is still this child's.
      kill(child.pid, SIGKILL);
      reader.read_until(std::chrono::steady_clock::now() + kDrainAfterKill, on_data, on_closed);
    }
  }
  if (!status) {
    int raw = 0;
    // After SIGKILL the child ends, so this blocking wait returns once the kill takes effect; it
    // retries only on EINTR.
    while (waitpid(child.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = detail::exit_status_of(raw);
  }
  result.exit_status = *status;
  if (result.timed_out) {
    ADD_FAILURE() << expiry_report(program, args, options.deadline, result.out, result.err, options.describe_peer);
  }
  return result;
}

}  // namespace vl::test
