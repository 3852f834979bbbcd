// Runs the real HTTP clients installed on the system (curl, nghttp).
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vl::http::test {

// The full path of `name` on PATH; empty when it is not installed.
std::string find_tool(const std::string& name);
// Runs `name` with `args`, with proxies off for loopback.
vl::test::ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args);

}  // namespace vl::http::test
