// Runs the real HTTP clients installed on the system (curl, nghttp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vl::http::test {

// The full path of `name` on PATH; empty when it is not installed.
std::string find_tool(const std::string& name);
// Runs `name` with `args`, with proxies off for loopback. A tool still
// running at the deadline (ProcessOptions) is killed and fails the test with
// its output and `describe_server()`, when given.
vl::test::ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args,
                                 std::function<std::string()> describe_server = {});

}  // namespace vl::http::test
