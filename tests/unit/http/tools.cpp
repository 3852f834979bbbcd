/*
 * Locates executables by walking PATH and runs them through the test process runner. find_tool
 * falls back to /usr/bin:/bin when PATH is unset and returns the first executable match in PATH
 * order, or an empty string. run_tool throws when the tool is missing; otherwise it sets NO_PROXY
 * for loopback, removes every proxy variable from the child's environment, and passes the server
 * description on for failure reports.
 */
#include "tests/unit/http/tools.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vl::http::test {

std::string find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

vl::test::ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args,
                                 std::function<std::string()> describe_server) {
  const std::string program = find_tool(name);
  if (program.empty()) throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it)");
  vl::test::ProcessOptions options;
  options.env["NO_PROXY"] = "127.0.0.1,localhost";
  options.env["no_proxy"] = "127.0.0.1,localhost";
  // A nullopt value removes the variable, so a proxy set in the caller's environment cannot route
  // loopback requests away.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    options.env[var] = std::nullopt;
  }
  options.describe_peer = std::move(describe_server);
  return vl::test::run_process(program, args, options);
}

}  // namespace vl::http::test
