// The start command's parts in process: the bootstrap list, the two queue
// consumers, and how the command ends when its network ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bootstrap_peers.h"
#include "common/log.h"
#include "intake_tasks.h"
#include "log_lines.h"
#include "start_node.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vl_node {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vl::test::fixed_key;
using vl::test::sealed_block;

using test::logged;

// The node gets fixed_key() as its signing key. In the intake test, the block sealed with
// fixed_key(9) is rejected while those sealed with fixed_key() are taken in.
velmora::VelmoraOptions node_in(const vl::test::TempDir& dir) {
  velmora::VelmoraOptions options;
  options.base_dir = dir.path();
  options.signing_key = fixed_key();
  return options;
}

using vl::test::bytes_of;

velmora::network::TransactionPayload payload(std::string id, std::string_view data) {
  // Only the id and the data vary. The id is a label that shows up in the debug lines.
  return {std::move(id), "peer", bytes_of(data), 0, {}};
}

// Queues `items` in order, then lets go of the sender, which closes the queue.
template <typename Sender, typename Item>
asio::awaitable<void> send_all(Sender out, std::vector<Item> items) {
  // Each send is awaited before the next, so the consumer sees the items in vector order.
  for (Item& item : items) co_await out.send(std::move(item));
}

TEST(BootstrapPeers, SplitAtEveryCommaAndTrimmed) {
  struct Case {
    std::string text;
    std::vector<std::string> peers;
  };
  // Every comma splits, so nothing is dropped: an empty text gives one empty piece, and a trailing
  // comma gives an empty last piece.
  const std::vector<Case> cases = {
      {"", {""}},
      {"/ip4/1.2.3.4/tcp/1", {"/ip4/1.2.3.4/tcp/1"}},
      {" a , b ,", {"a", "b", ""}},
      {",a,,b,", {"", "a", "", "b", ""}},
      // Unicode white space goes too; white space inside a piece stays.
      {"\xC2\xA0"
       "a b\xE3\x80\x80\t",
       {"a b"}},
      {"\xE2\x80\x83", {""}},
  };
  // The input text is streamed on failure, so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(split_bootstrap_peers(c.text), c.peers) << c.text;
}

TEST(TransactionTask, SubmitsWhatDecodesAndDropsTheRestQuietly) {
  vl::test::TempDir dir;
  auto node = velmora::Velmora::new_master(node_in(dir)).value();
  const velmora::Transaction tx = vl::test::signed_tx(fixed_key(3), vl::test::TxSpec().to("bob").amount(5));
  velmora::Transaction unsigned_tx = tx;
  unsigned_tx.signature.reset();
  // Only the first payload is both valid and new. The rest are a duplicate, undecodable or wrongly
  // shaped input, trailing garbage, or a transaction without its signature.
  const std::vector<velmora::network::TransactionPayload> payloads = {
      payload("one", tx.to_json()),
      payload("again", tx.to_json()),           // already pooled
      payload("empty", ""),                     // nothing to decode
      payload("shape", R"({"Block":{}})"),      // JSON of another shape
      payload("trailing", tx.to_json() + "x"),  // content after the document
      payload("unsigned", unsigned_tx.to_json()),
  };
  // Each call builds a fresh io_context and queue but reuses the same node, so its mempool carries
  // over from one run to the next.
  const auto run = [&] {
    asio::io_context io;
    auto [sender, receiver] = TransactionChannel::make(kTransactionQueueCapacity);
    asio::co_spawn(io, transaction_task(std::move(receiver), node), asio::detached);
    asio::co_spawn(io, send_all(std::move(sender), payloads), asio::detached);
    io.run();  // returns once the queue has closed and been drained
  };

  // At the default level only the acceptance is visible.
  EXPECT_THAT(logged(run), ElementsAre(" INFO velmora::velmora: Transaction accepted into mempool tx_hash=" + tx.hash));
  // The duplicate and the broken payloads leave the pool at one.
  EXPECT_EQ(node->mempool_size(), 1u);

  // At debug level each payload leaves its line, the tx_id being only a label.
  const auto lines = logged(run, "vl_node=debug");
  // On this second run the transaction is already pooled, so no acceptance line appears and there
  // is exactly one debug line per payload.
  ASSERT_EQ(lines.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(lines[i], "DEBUG vl_node: Processing network transaction: " + payloads[i].tx_id);
  }
  EXPECT_EQ(node->mempool_size(), 1u);
}

TEST(BlockIntakeLoop, TakesBlocksInOrderAndGoesOnAfterARejection) {
  vl::test::TempDir dir;
  auto node = velmora::Velmora::new_master(node_in(dir)).value();
  // Index 1 is taken and index 5 skips ahead and is rejected. Index 2 sealed with fixed_key(9) is
  // rejected, then index 2 with the node's key is taken, so one rejection does not end the loop.
  const std::vector<velmora::Block> blocks = {sealed_block(fixed_key(), 1), sealed_block(fixed_key(), 5),
                                              sealed_block(fixed_key(9), 2), sealed_block(fixed_key(), 2)};
  const auto lines = logged([&] {
    asio::io_context io;
    auto [sender, receiver] = BlockChannel::make(kBlockQueueCapacity);
    asio::co_spawn(io, block_intake_loop(std::move(receiver), node), asio::detached);
    asio::co_spawn(io, send_all(std::move(sender), blocks), asio::detached);
    io.run();
  });
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], " INFO vl_node: Passing external block to validation engine block_index=1");
  EXPECT_EQ(lines[1], " INFO vl_node: Successfully validated and persisted external block");
  EXPECT_EQ(lines[2], " INFO vl_node: Passing external block to validation engine block_index=5");
  EXPECT_EQ(lines[3],
            " WARN vl_node: Rejected incoming network block "
            "error=ValidationFailed(\"Block index mismatch: expected 2, got 5\")");
  // For the block sealed with the other key, only the rejection is pinned, not its error text.
  EXPECT_THAT(lines[5], HasSubstr(" WARN vl_node: Rejected incoming network block error="));
  EXPECT_EQ(lines[7], " INFO vl_node: Successfully validated and persisted external block");
  // The height counts only the two accepted blocks.
  EXPECT_EQ(node->get_block_count(), 2u);
}

// A network that delivers `blocks`, then ends as `end` says.
NetworkBuilder scripted_network(std::vector<velmora::Block> blocks, std::function<vl::Result<void, std::string>()> end,
                                NetworkSettings* seen = nullptr) {
  // The returned run copies blocks and end, so one builder can start more than one run. A non-null
  // seen must outlive every call of the builder.
  return [blocks = std::move(blocks), end = std::move(end),
          seen](const NetworkSettings& settings) -> vl::Result<NetworkRun, std::string> {
    // Records the settings start_node passes, before any run exists.
    if (seen) *seen = settings;
    return NetworkRun([blocks, end](BlockChannel::Sender out,
                                    TransactionChannel::Sender) -> asio::awaitable<vl::Result<void, std::string>> {
      // The transaction sender goes unused, and every block is queued before end is consulted.
      for (const auto& b : blocks) co_await out.send(b);
      // A throwing end propagates out of the coroutine, and the start command reports it as a
      // network failure, as the "threw" case shows.
      co_return end();
    });
  };
}

commands::Start start_options() {
  commands::Start start;
  start.rpc_port = 0;
  return start;
}

TEST(StartNode, EndingNetworkIsAFailureAfterTheQueuedBlocksAreTakenIn) {
  struct Case {
    std::string name;
    std::function<vl::Result<void, std::string>()> end;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"ended", [] { return vl::Result<void, std::string>(); }, "P2P network stopped"},
      {"failed", []() -> vl::Result<void, std::string> { return vl::Err(std::string("listen address")); },
       "P2P network failed: listen address"},
      {"threw", []() -> vl::Result<void, std::string> { throw std::runtime_error("boom"); },
       "P2P network failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    // Held in an optional so it can be reset inside the loop before the store is reopened.
    std::optional<vl::Runtime> runtime(std::in_place, 2);
    CommandResult result;
    const auto lines = logged([&] {
      result = start_node(start_options(), *runtime,
                          scripted_network({sealed_block(fixed_key(), 1), sealed_block(fixed_key(), 2)}, c.end),
                          node_in(dir));
    });
    ASSERT_FALSE(result.ok());
    // However the network ends, the command fails, with the message set by how it ended.
    EXPECT_EQ(result.error(), c.failure);
    // The order shows both queued blocks validated after the listener started and before the
    // command returned its failure.
    EXPECT_THAT(
        lines,
        ElementsAre(HasSubstr("Starting Velmora node max_tps=10000 max_block_size=1048576 "
                              "consensus_timeout_ms=3000 enterprise=false compliance=false"),
                    HasSubstr("Velmora node initialized locally"), HasSubstr("Initializing JSON-RPC API on port 0"),
                    "JSON-RPC API Server listening on 127.0.0.1:0",
                    HasSubstr("Initializing P2P libp2p network stack..."),
                    HasSubstr("Starting P2P network listener..."), HasSubstr("Listening for network blocks..."),
                    HasSubstr("block_index=1"), HasSubstr("Successfully validated"), HasSubstr("block_index=2"),
                    HasSubstr("Successfully validated")));
    // Tasks still holding the node go with the run time; then its store can be reopened.
    runtime.reset();
    auto reopened = velmora::Velmora::new_master(node_in(dir));
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    // Both blocks were persisted even though the command failed.
    EXPECT_EQ((*reopened)->get_block_count(), 2u);
  }
}

TEST(StartNode, NetworkSettingsAndItsCreationFailure) {
  vl::test::TempDir dir;
  vl::Runtime runtime(2);
  commands::Start start = start_options();
  start.max_peers = 7;
  // Split at commas and trimmed as split_bootstrap_peers does, giving three entries with an empty
  // last one.
  start.bootstrap_peers = " /ip4/1.2.3.4/tcp/5 ,x,";
  NetworkSettings seen;
  CommandResult result;
  const auto lines = logged([&] {
    result = start_node(
        start, runtime,
        [&](const NetworkSettings& settings) -> vl::Result<NetworkRun, std::string> {
          seen = settings;
          // Failing before any run is returned stops the command at network creation.
          return vl::Err(std::string("no identity"));
        },
        node_in(dir));
  });
  ASSERT_FALSE(result.ok());
  // The builder's own message is kept, behind a fixed prefix.
  EXPECT_EQ(result.error(), "Failed to initialize P2P network: no identity");
  EXPECT_EQ(seen.max_peers, 7u);
  EXPECT_EQ(seen.bootstrap_peers, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/5", "x", ""}));
  ASSERT_FALSE(lines.empty());
  // Nothing is logged after the creation attempt fails.
  EXPECT_THAT(lines.back(), HasSubstr("Initializing P2P libp2p network stack..."));

  // Without the option the list is empty; the peer limit is always passed.
  // (A second node in its own directory: the first one's store is held until
  // its run time ends.)
  vl::test::TempDir other_dir;
  start.bootstrap_peers.reset();
  start.max_peers = 50;
  // The result is ignored: the scripted network ends at once, and only the settings it recorded
  // are checked.
  logged([&] {
    (void)start_node(start, runtime,
                     scripted_network(
                         {}, [] { return vl::Result<void, std::string>(); }, &seen),
                     node_in(other_dir));
  });
  EXPECT_TRUE(seen.bootstrap_peers.empty());
  EXPECT_EQ(seen.max_peers, 50u);
  // Ends the run time's tasks, which still hold both nodes, before the temporary directories are
  // removed.
  runtime.shutdown();
}

}  // namespace
}  // namespace vl_node
