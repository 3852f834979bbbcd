// A gossip message through the event loop's handling: its log lines, what
// reaches the queues, what the sender's record shows, and the wait on a full
// queue.
#include "network/message_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/hex_bytes.h"
#include "tests/unit/vl-node/log_lines.h"

namespace velmora::network {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAreArray;

// Always the same key, zero except the first byte, so every call yields the same PeerId; record_of
// and the expected log lines can rely on it.
p2p::PeerId sender() {
  vl::ed25519::PublicKey key{};
  key[0] = 9;
  return p2p::PeerId::from_public_key(key);
}

using vl::test::bytes_of;

// Array-form block text where only the index varies, so blocks drained from the queue can be told
// apart by index alone.
std::string block_text(int index) {
  return "[" + std::to_string(index) + R"(,1,"p","h",[],"a","b","c","v",0,"o",null])";
}

// Flattens the sender's record into one comparable string, or "none" if the table has no entry;
// the unknown-sender case shows that the handler creates a record rather than leaving "none".
std::string record_of(const PeerTable& table) {
  const PeerInfo* info = table.find(sender());
  if (info == nullptr) return "none";
  return "rep " + std::to_string(info->reputation) + " failures " + std::to_string(info->failure_count) + " blocks " +
         std::to_string(info->blocks_received) + " requests " + std::to_string(info->block_requests) + " height " +
         std::to_string(info->chain_height);
}

// Each case gets a fresh table and fresh queues, runs the handler to completion on its own
// io_context, then compares log lines, the sender's record and what was drained from each queue.
TEST(HandleNetworkMessage, LinesQueuesAndRecords) {
  struct Case {
    std::string name;
    std::string data;
    bool known_sender;   // a connection made its record before the message
    bool queues_closed;  // the node has let go of both receivers
    std::vector<std::string> lines;
    std::vector<std::uint64_t> queued_blocks;
    std::vector<std::string> queued_transactions;
    std::string record;
  };
  const std::string id = sender().to_base58();
  const std::string net = " velmora::network: ";  // after the level, padded to five
  // As the expected records show, each message that was read raises reputation by 1, while an
  // unreadable one from a known sender costs 5 and one failure. A block request is counted but
  // nothing is queued or sent back, and blocks that a closed queue refused are still counted as
  // received.
  const std::vector<Case> cases = {
      {"unreadable from a known sender",
       "hello",
       true,
       false,
       {" WARN" + net + "Failed to deserialize network message from peer " + id +
        ": expected value at line 1 column 1"},
       {},
       {},
       "rep -5 failures 1 blocks 0 requests 0 height 0"},
      {"unreadable from an unknown sender gets a fresh record",
       "hello",
       false,
       false,
       {" WARN" + net + "Failed to deserialize network message from peer " + id +
        ": expected value at line 1 column 1"},
       {},
       {},
       "rep 0 failures 0 blocks 0 requests 0 height 0"},
      {"a block is queued",
       R"({"Block":)" + block_text(7) + "}",
       true,
       false,
       {" INFO" + net + "Received block #7 from peer " + id},
       {7},
       {},
       "rep 1 failures 0 blocks 1 requests 0 height 0"},
      {"a transaction is queued, its peer-given id escaped in the line",
       R"({"Transaction":["tx\n1","o",[1],2,[]]})",
       true,
       false,
       {"DEBUG" + net + "Received transaction tx\\n1 from peer " + id},
       {},
       {"tx\n1"},
       "rep 1 failures 0 blocks 0 requests 0 height 0"},
      {"a height is counted",
       R"({"ChainHeight":["o",12]})",
       true,
       false,
       {"DEBUG" + net + "Peer " + id + " announces chain height 12"},
       {},
       {},
       "rep 1 failures 0 blocks 0 requests 0 height 12"},
      {"a request is counted and not answered",
       R"({"BlockRequest":[5,2]})",
       true,
       false,
       {"DEBUG" + net + "Peer " + id + " requests blocks 5-2"},
       {},
       {},
       "rep 1 failures 0 blocks 0 requests 1 height 0"},
      {"a response queues its blocks in order",
       R"({"BlockResponse":[[)" + block_text(3) + "," + block_text(4) + "]]}",
       true,
       false,
       {"DEBUG" + net + "Received 2 blocks from peer " + id},
       {3, 4},
       {},
       "rep 1 failures 0 blocks 2 requests 0 height 0"},
      {"a closed block queue refuses each block and the sender still counts",
       R"({"BlockResponse":[[)" + block_text(1) + "," + block_text(2) + "," + block_text(3) + "]]}",
       true,
       true,
       {"DEBUG" + net + "Received 3 blocks from peer " + id,
        "ERROR" + net + "Failed to send block through internal channel",
        "ERROR" + net + "Failed to send block through internal channel",
        "ERROR" + net + "Failed to send block through internal channel"},
       {},
       {},
       "rep 1 failures 0 blocks 3 requests 0 height 0"},
      {"a closed transaction queue",
       R"({"Transaction":["t","o",[],2,[]]})",
       true,
       true,
       {"DEBUG" + net + "Received transaction t from peer " + id,
        "ERROR" + net + "Failed to send transaction through internal channel"},
       {},
       {},
       "rep 1 failures 0 blocks 0 requests 0 height 0"},
  };
  for (const Case& c : cases) {
    // A new table per case keeps one case's record from leaking into the next.
    PeerTable table(50);
    if (c.known_sender) table.connection_established(sender());
    // Capacity 10 is more than the three blocks any case sends, so no send has to wait and io.run
    // below can return.
    auto [block_tx, block_rx] = BlockChannel::make(10);
    auto [transaction_tx, transaction_rx] = TransactionChannel::make(10);
    // The receivers are moved into optionals so a case can destroy them, closing the queues while
    // the senders are still held.
    std::optional<BlockChannel::Receiver> blocks(std::move(block_rx));
    std::optional<TransactionChannel::Receiver> transactions(std::move(transaction_rx));
    if (c.queues_closed) {
      blocks.reset();
      transactions.reset();
    }
    const auto data = bytes_of(c.data);
    // The captured level is debug because the transaction, height and request lines are logged at
    // DEBUG and would be missing at a higher level.
    const auto lines = vl_node::test::logged(
        [&] {
          asio::io_context io;
          // The handler takes data, table and the senders by reference; run returns only once the
          // coroutine has finished.
          asio::co_spawn(io, handle_network_message(sender(), data, table, block_tx, transaction_tx), asio::detached);
          io.run();
        },
        "debug");
    EXPECT_THAT(lines, ElementsAreArray(c.lines)) << c.name;
    EXPECT_EQ(record_of(table), c.record) << c.name;
    std::vector<std::uint64_t> queued_blocks;
    std::vector<std::string> queued_transactions;
    // try_receive drains whatever was queued, in order; this is skipped when the receiver was
    // dropped.
    if (blocks) {
      while (auto b = blocks->try_receive()) queued_blocks.push_back(b->index);
    }
    if (transactions) {
      while (auto t = transactions->try_receive()) queued_transactions.push_back(t->tx_id);
    }
    EXPECT_EQ(queued_blocks, c.queued_blocks) << c.name;
    EXPECT_EQ(queued_transactions, c.queued_transactions) << c.name;
  }
}

// Queues of capacity 1: the first block fills the block queue, so the second call suspends on its
// send.
TEST(HandleNetworkMessage, AFullQueueHoldsTheMessageUntilThereIsRoom) {
  PeerTable table(50);
  table.connection_established(sender());
  auto [block_tx, block_rx] = BlockChannel::make(1);
  auto [transaction_tx, transaction_rx] = TransactionChannel::make(1);
  const auto first = bytes_of(R"({"Block":)" + block_text(1) + "}");
  const auto second = bytes_of(R"({"Block":)" + block_text(2) + "}");
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await handle_network_message(sender(), first, table, block_tx, transaction_tx);
        co_await handle_network_message(sender(), second, table, block_tx, transaction_tx);
        done = true;
      },
      asio::detached);
  // poll runs only ready work, so the coroutine stays parked at the second send and done remains
  // false.
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(table.find(sender())->blocks_received, 1u) << "the second block is counted only once it is queued";
  // Taking block 1 frees the only slot, which lets the pending send complete on the next poll.
  ASSERT_EQ(block_rx.try_receive()->index, 1u);
  // After running out of work the io_context is stopped, and restart is needed before poll runs
  // again.
  io.restart();
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(block_rx.try_receive()->index, 2u);
  EXPECT_EQ(table.find(sender())->blocks_received, 2u);
}

}  // namespace
}  // namespace velmora::network
