// `vl-node start` as a process: its steps in the log, its one stdout line, and
// its failure when the JSON-RPC port is taken.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/functional/node_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/port_holder.h"
#include "tests/support/process.h"

namespace vl::test {
namespace {

std::string first_event(const std::string& fields) { return " INFO vl_node: Starting Velmora node " + fields; }

TEST(StartCommand, ServesUntilStoppedAndLogsItsSteps) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    Env env;
    std::string first;                       // the first event; empty: no log events at all
    std::vector<std::string> network_setup;  // the network's lines while it is built
    std::string network_started;
  };
  const std::string bad_address = " WARN velmora::network: Invalid bootstrap address ";
  const std::vector<Case> cases = {
      {"defaults",
       {},
       {},
       first_event("max_tps=10000 max_block_size=1048576 consensus_timeout_ms=3000 "
                   "enterprise=false compliance=false"),
       {},
       "P2P network started with 0 bootstrap peers, max_peers=50"},
      {"reported options",
       {"--max-tps", "5", "--max-block-size", "6", "--consensus-timeout", "7", "--enterprise", "--compliance",
        "--max-peers", "3", "--bootstrap-peers", " a , b ,"},
       {},
       first_event("max_tps=5 max_block_size=6 consensus_timeout_ms=7 enterprise=true compliance=true"),
       {bad_address + "'a': multiaddress 'a' must start with '/'",
        bad_address + "'b': multiaddress 'b' must start with '/'", bad_address + "'': empty multiaddress"},
       "P2P network started with 3 bootstrap peers, max_peers=3"},
      // One address is refused at once (no TCP port), the other is dialled and
      // its failure comes later as a connection event, which logs nothing.
      {"bootstrap dials",
       {"--bootstrap-peers", "/ip4/127.0.0.1, /ip4/127.0.0.1/tcp/0"},
       {},
       first_event("max_tps=10000 max_block_size=1048576 consensus_timeout_ms=3000 enterprise=false compliance=false"),
       {" INFO velmora::network: Dialing bootstrap peer: /ip4/127.0.0.1",
        " WARN velmora::network: Failed to dial bootstrap peer: cannot dial /ip4/127.0.0.1: no TCP address",
        " INFO velmora::network: Dialing bootstrap peer: /ip4/127.0.0.1/tcp/0"},
       "P2P network started with 2 bootstrap peers, max_peers=50"},
      // The listening line is not a log event: no filter silences it.
      {"log off", {}, {{"VL_LOG", "off"}}, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedNode node(c.options, c.env);
    const std::string port = std::to_string(node.port());
    if (!c.first.empty()) {
      ASSERT_TRUE(node.process().wait_for_output("Listening for network blocks..."));
      ASSERT_TRUE(node.process().wait_for_output(c.network_started));
      ASSERT_TRUE(node.process().wait_for_output("Velmora P2P listening on: "));
    }
    // It serves, and nothing ends it but a signal.
    EXPECT_EQ(node.call(R"({"jsonrpc":"2.0","id":1,"method":"get_block_count"})"),
              R"({"jsonrpc":"2.0","id":1,"result":0})");
    EXPECT_TRUE(node.process().running());
    const ProcessResult stopped = node.process().stop(SIGTERM);
    EXPECT_EQ(stopped.exit_status, 128 + SIGTERM);
    EXPECT_EQ(stopped.err, "");

    const std::string listening = "JSON-RPC API Server listening on 127.0.0.1:" + port;
    if (c.first.empty()) {
      EXPECT_EQ(lines_without_timestamp(stopped.out), std::vector<std::string>{listening});
      continue;
    }
    // The running network's lines come from its own task, in no fixed order
    // with the command's last line; the rest is one sequence.
    std::vector<std::string> in_order;
    std::vector<std::string> running;
    static const std::regex identity(R"(Local node P2P Identity: 12D3KooW\w+$)");
    for (const std::string& line : lines_without_timestamp(stopped.out)) {
      const bool from_run = line.find("P2P network started") != std::string::npos ||
                            line.find("Velmora P2P listening on: ") != std::string::npos;
      (from_run ? running : in_order).push_back(std::regex_replace(line, identity, "Local node P2P Identity: <id>"));
    }
    std::vector<std::string> expected = {
        c.first,
        " INFO vl_node: Velmora node initialized locally",
        " INFO vl_node: Initializing JSON-RPC API on port " + port,
        listening,
        " INFO vl_node: Initializing P2P libp2p network stack...",
        " INFO velmora::network: Local node P2P Identity: <id>",
    };
    expected.insert(expected.end(), c.network_setup.begin(), c.network_setup.end());
    expected.push_back(" INFO vl_node: Starting P2P network listener...");
    expected.push_back(" INFO vl_node: Listening for network blocks...");
    EXPECT_EQ(in_order, expected);
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running[0], " INFO velmora::network: " + c.network_started);
    // Listening on all IPv4 interfaces: loopback is among the addresses shown.
    EXPECT_NE(
        std::find_if(running.begin(), running.end(),
                     [](const std::string& l) {
                       return l.starts_with(" INFO velmora::network: Velmora P2P listening on: /ip4/127.0.0.1/tcp/");
                     }),
        running.end());
  }
}

TEST(StartCommand, PortZeroIsPassedThroughAndShownAsZero) {
  TempDir dir;
  RunningProcess node(VL_NODE_BINARY, start_args(0),
                      ProcessOptions{.working_dir = dir.str(), .env = {{"NO_COLOR", "1"}, {"VL_LOG", std::nullopt}}});
  ASSERT_TRUE(node.wait_for_output("JSON-RPC API Server listening on 127.0.0.1:0\n"));
  EXPECT_TRUE(node.wait_for_output(" INFO vl_node: Initializing JSON-RPC API on port 0\n"));
  EXPECT_TRUE(node.running());
}

TEST(StartCommand, PortInUseFailsAtOnceWithTheSystemsText) {
  // A listener of our own holds the port.
  PortHolder holder;
  ASSERT_NO_FATAL_FAILURE(holder.hold());
  const std::uint16_t port = holder.port();

  TempDir dir;
  const ProcessResult run =
      run_process(VL_NODE_BINARY, start_args(port),
                  {.working_dir = dir.str(), .env = {{"NO_COLOR", "1"}, {"VL_LOG", std::nullopt}}});
  holder.release();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "Error: \"Failed to start JSON-RPC server: Address already in use\"\n");
  EXPECT_EQ(lines_without_timestamp(run.out),
            (std::vector<std::string>{
                first_event("max_tps=10000 max_block_size=1048576 consensus_timeout_ms=3000 "
                            "enterprise=false compliance=false"),
                " INFO vl_node: Velmora node initialized locally",
                " INFO vl_node: Initializing JSON-RPC API on port " + std::to_string(port),
            }));
  // The node had been created: its store and genesis block exist.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".rocksdb_master"));
}

}  // namespace
}  // namespace vl::test
