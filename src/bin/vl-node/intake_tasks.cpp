/*
 * Two coroutine loops drain the network's queues into the node. Blocks go through the node's
 * external-block intake, and each outcome is logged. Transaction payloads are decoded from JSON
 * and submitted. Each loop suspends on receive and ends when receive yields nothing.
 */
#include "intake_tasks.h"

#include "common/log.h"
#include "log_target.h"

namespace vl_node {
namespace {

namespace log = vl::log;

}  // namespace

boost::asio::awaitable<void> block_intake_loop(BlockChannel::Receiver blocks, std::shared_ptr<velmora::Velmora> node) {
  // Blocks are taken one at a time. The next receive waits until the node has finished with this
  // block, so a slow intake fills the bounded queue.
  while (std::optional<velmora::Block> block = co_await blocks.receive()) {
    log::info(kTarget, "Passing external block to validation engine", {log::display("block_index", block->index)});
    if (auto taken = node->receive_external_block(std::move(*block)); taken.ok()) {
      log::info(kTarget, "Successfully validated and persisted external block");
    } else {
      log::warn(kTarget, "Rejected incoming network block", {log::raw("error", taken.error().debug())});
    }
  }
}

boost::asio::awaitable<void> transaction_task(TransactionChannel::Receiver payloads,
                                              std::shared_ptr<velmora::Velmora> node) {
  while (std::optional<velmora::network::TransactionPayload> payload = co_await payloads.receive()) {
    // The check keeps the string concatenation from running when debug lines are filtered out.
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "Processing network transaction: " + payload->tx_id);
    }
    // The payload's bytes are viewed as text without copying, so the view is valid only while
    // payload lives.
    const std::string_view text(reinterpret_cast<const char*>(payload->data.data()), payload->data.size());
    auto tx = velmora::Transaction::from_json(text);
    if (!tx) continue;
    (void)node->submit_transaction(std::move(*tx));
  }
}

}  // namespace vl_node
