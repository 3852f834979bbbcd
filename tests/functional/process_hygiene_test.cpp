// `vl-node start` with its standard streams in odd states: a reader of its
// output that goes away, and descriptors closed before it starts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "tests/functional/node_fixture.h"
#include "tests/support/jsonrpc_text.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/unit/http/http_client.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// Submits a transaction that the node accepts, which makes it write a log line.
void submit_accepted(std::uint16_t port, std::uint64_t nonce) {
  const auto tx = signed_tx(fixed_key(4), TxSpec().to("bob").amount(1).nonce(nonce));
  const std::string text = tx.to_json();
  const std::string hex = vl::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  vl::http::test::HttpConnection connection(port);
  const auto answer =
      connection.request("POST", "/", jsonrpc_text::request("vl_submitTransaction", "[\"" + hex + "\"]"),
                         {{"Content-Type", "application/json"}});
  EXPECT_EQ(answer.body, jsonrpc_text::result("\"" + tx.hash + "\"")) << "nonce " << nonce;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const Env kPlainLog = {{"NO_COLOR", "1"}, {"VL_LOG", std::nullopt}};

// `vl-node start | head -n 3`: once the reader has gone, every log line meets
// a closed pipe; each is dropped and the node goes on serving.
TEST(StartStreams, ServesOnAfterTheReaderOfItsOutputGoes) {
  TempDir dir;
  const std::uint16_t port = free_port();
  RunningProcess node(VL_NODE_BINARY, start_args(port),
                      ProcessOptions{.working_dir = dir.str(), .env = kPlainLog, .output_lines = 3});
  ASSERT_TRUE(node.wait_for_output_end());
  ASSERT_TRUE(wait_for_port(port)) << node.err();
  for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) submit_accepted(port, nonce);
  EXPECT_TRUE(node.running());
  const ProcessResult stopped = node.stop(SIGTERM);
  EXPECT_EQ(stopped.exit_status, 128 + SIGTERM);
  EXPECT_EQ(stopped.err, "");
}

// Started with standard descriptors closed, the node must not hand their
// numbers to the files it opens: its log lines would land in the database's
// own files.
TEST(StartStreams, ClosedStandardDescriptorsReceiveNothingOfItsOwn) {
  const std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    TempDir dir;
    const std::uint16_t port = free_port();
    RunningProcess node(VL_NODE_BINARY, start_args(port),
                        ProcessOptions{.working_dir = dir.str(), .env = kPlainLog, .closed_descriptors = closed});
    ASSERT_TRUE(wait_for_port(port)) << node.err();
    submit_accepted(port, 1);
    EXPECT_TRUE(node.running());
    node.stop(SIGKILL);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = file_text(entry.path());
      EXPECT_EQ(text.find("vl_node:"), std::string::npos) << entry.path();
      EXPECT_EQ(text.find("Transaction accepted"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace vl::test
