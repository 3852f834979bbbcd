/*
 * Starts `vl-node start` in the fixture's scratch directory on a port from free_port and waits for
 * its listening line. If another program takes the port first, the node reports that the JSON-RPC
 * server failed, is killed, and a new port is tried, up to five times. post sends one raw request
 * on a fresh connection; call adds the status and content-type checks.
 */
#include "tests/functional/node_fixture.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vl::test {

std::vector<std::string> start_args(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"start", "--rpc-port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

StartedNode::StartedNode(std::vector<std::string> extra_args, Env env) {
  // try_emplace keeps any value the caller put in env. A nullopt VL_LOG leaves the node on its
  // default filter.
  env.try_emplace("NO_COLOR", "1");
  env.try_emplace("VL_LOG", std::nullopt);
  // Another program may take the free port before the node binds it: then
  // the node fails at once, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    process_ = std::make_unique<RunningProcess>(VL_NODE_BINARY, start_args(port_, extra_args),
                                                ProcessOptions{.working_dir = dir_.str(), .env = env});
    const std::string line = "JSON-RPC API Server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
    if (process_->wait_for_output(line)) return;
    const ProcessResult ended = process_->stop(SIGKILL);
    // Any other failure is not a port race, so retrying would not help and the test fails at once.
    if (ended.err.find("Failed to start JSON-RPC server") == std::string::npos) {
      ADD_FAILURE() << "vl-node start did not listen: " << ended.out << ended.err;
      return;
    }
  }
  ADD_FAILURE() << "no free port for vl-node start";
}

vl::http::test::ClientResponse StartedNode::post(std::string_view body, std::string_view content_type) {
  vl::http::test::HttpConnection connection(port_);
  // A new connection per request, so no state carries between calls.
  return connection.request("POST", "/", body, {{"Content-Type", std::string(content_type)}});
}

std::string StartedNode::call(std::string_view body) {
  const auto answer = post(body);
  EXPECT_EQ(answer.status, 200) << body;
  const std::string* type = answer.header("content-type");
  EXPECT_TRUE(type && *type == "application/json; charset=utf-8") << body;
  return answer.body;
}

}  // namespace vl::test
