// Runs a program to completion and captures what it wrote, for tests that
// exercise the built binaries as a user would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

struct ProcessResult {
  int exit_status = -1;    // the exit code, or 128 + signal number
  bool timed_out = false;  // the deadline passed and the program was killed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string working_dir = {};  // empty: the test's own
  // Variables to set (a value) or remove (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env = {};
  // Standard descriptors (0, 1, 2) the program starts with closed.
  std::vector<int> closed_descriptors = {};
  // Like `program | head -n N`: standard output is read up to its Nth line,
  // then its reading end is closed, and later writes find no reader.
  std::optional<std::size_t> output_lines = {};
  // How long the program may take, below CTest's own limit so that a stuck
  // program fails its test with what it wrote instead of hanging it.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
  // What the test knows of the other side (a server's connections, say),
  // added to the failure when the deadline passes.
  std::function<std::string()> describe_peer = {};
};

// The failure text for a program killed at its deadline: the command, what it
// wrote (the last 16 KiB of each stream) and the peer's state when known.
std::string expiry_report(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline, const std::string& out, const std::string& err,
                          const std::function<std::string()>& describe_peer);

// Runs the program until it ends. When it has not ended (or has left its
// output open) by the deadline, kills it, fails the current test with
// expiry_report and gives what it wrote with `timed_out` set.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vl::test
