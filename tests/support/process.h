// Runs a program to completion and captures what it wrote, for tests that
// exercise the built binaries as a user would.
#pragma once

#include <cstddef>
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
  // Standard descriptors (0, 1, 2) the program starts with closed.
  std::vector<int> closed_descriptors = {};
  // Like `program | head -n N`: standard output is read up to its Nth line,
  // then its reading end is closed, and later writes find no reader.
  std::optional<std::size_t> output_lines = {};
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vl::test
