// Runs a program to completion and captures what it wrote, for tests that
// exercise the built binaries as a user would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

struct ProcessResult {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string working_dir;  // empty: the test's own
  // Variables to set (a value) or remove (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vl::test
