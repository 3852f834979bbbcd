// The Run command's serving half (scripts/serve.sh, which scripts/run.sh runs
// after building): a new user is shown a command that issues an API key, and
// that command works as printed; a service open to the network is warned of.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/process.h"
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace vl::test {
namespace {

const std::string kServe = std::string(VL_TEST_SOURCE_DIR) + "/../scripts/serve.sh";

// The build tree the programs under test come from.
std::string build_dir() {
  const std::string node = VL_NODE_BINARY;
  return node.substr(0, node.rfind("/src/bin/vl-node/"));
}

// The line after "issue an API key with:", without its indent.
std::string printed_command(const std::string& out) {
  const std::string intro = "issue an API key with:\n";
  const auto start = out.find(intro);
  if (start == std::string::npos) return {};
  const auto from = out.find_first_not_of(' ', start + intro.size());
  return out.substr(from, out.find('\n', from) - from);
}

TEST(RunScript, PrintsACommandThatIssuesAKey) {
  struct Case {
    const char* name;
    std::optional<std::string> master_key;  // unset: the script makes one
    std::string host;
    bool warned;
  };
  const Case cases[] = {
      {"no master key given", std::nullopt, "127.0.0.1", false},
      {"master key given", "chosen-master-key", "127.0.0.1", false},
      {"open to the network", std::nullopt, "0.0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string port = std::to_string(free_port());
    ProcessOptions options{.env = {{"VL_BUILD_DIR", build_dir()},
                                   {"VL_WORKDIR", dir.str()},
                                   {"VL_HOST", c.host},
                                   {"VL_PORT", port},
                                   {"VL_RPC_PORT", std::to_string(free_port())},
                                   {"VL_MASTER_KEY", c.master_key},
                                   {"NO_COLOR", "1"}}};
    RunningProcess serve("/bin/bash", {kServe}, options);
    ASSERT_TRUE(serve.wait_for_output("/admin/keys\n", std::chrono::seconds(60))) << serve.out() << serve.err();
    const std::string command = printed_command(serve.out());
    EXPECT_NE(command.find("http://127.0.0.1:" + port + "/admin/keys"), std::string::npos) << command;
    EXPECT_EQ(serve.out().find("master key for this run: ") != std::string::npos, !c.master_key) << serve.out();
    if (c.master_key) {
      EXPECT_EQ(command.find(*c.master_key), std::string::npos) << "a given key is not echoed";
    }
    EXPECT_EQ(serve.err().find("is not a loopback address") != std::string::npos, c.warned) << serve.err();

    // Run as printed, from a shell that has the caller's own variables.
    const ProcessResult issued =
        run_process("/bin/sh", {"-c", command}, ProcessOptions{.env = {{"VL_MASTER_KEY", c.master_key}}});
    EXPECT_EQ(issued.exit_status, 0) << issued.err;
    EXPECT_NE(issued.out.find("\"key\":\"vl_live_"), std::string::npos) << issued.out << issued.err;
    serve.stop(SIGTERM);
  }
}

}  // namespace
}  // namespace vl::test
