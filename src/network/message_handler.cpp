/*
 * Decodes one message from a peer, routes blocks and transactions into their internal channels,
 * and records in the peer table what kind of message arrived, ending with message_handled for
 * every message, readable or not.
 */
#include "network/message_handler.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log.h"
#include "network/log_target.h"
#include "network/messages/network_message.h"

namespace velmora::network {
namespace {

namespace log = vl::log;

// g++ 12 miscompiles a co_await inside an if condition, so the result is named first.
boost::asio::awaitable<void> queue_block(BlockChannel::Sender& blocks, Block block) {
  // Waits for room in the block channel; a false result is only logged and the block goes no
  // further.
  const bool sent = co_await blocks.send(std::move(block));
  if (!sent) log::error(kTarget, "Failed to send block through internal channel");
}

}  // namespace

boost::asio::awaitable<void> handle_network_message(p2p::PeerId from, std::vector<std::uint8_t> data, PeerTable& table,
                                                    BlockChannel::Sender& blocks,
                                                    TransactionChannel::Sender& transactions) {
  const std::string sender = from.to_base58();
  auto message = NetworkMessage::from_bytes(data);
  if (!message) {
    log::warn(kTarget, fmt::format("Failed to deserialize network message from peer {}: {}", sender,
                                   message.error().to_string()));
    // Unreadable messages are noted in the table and still fall through to message_handled.
    table.unreadable_message(from);
  } else if (auto* block = std::get_if<Block>(&message->content)) {
    log::info(kTarget, fmt::format("Received block #{} from peer {}", block->index, sender));
    // The table is updated only after the block is queued, so a full channel holds back both the
    // record and this whole handler.
    co_await queue_block(blocks, std::move(*block));
    table.block_received(from);
  } else if (auto* payload = std::get_if<TransactionPayload>(&message->content)) {
    log::debug(kTarget, fmt::format("Received transaction {} from peer {}", payload->tx_id, sender));
    const bool sent = co_await transactions.send(std::move(*payload));
    if (!sent) log::error(kTarget, "Failed to send transaction through internal channel");
    table.transaction_received(from);
  } else if (auto* height = std::get_if<ChainHeight>(&message->content)) {
    log::debug(kTarget, fmt::format("Peer {} announces chain height {}", sender, height->height));
    table.chain_height_announced(from, height->height);
  } else if (auto* request = std::get_if<BlockRequest>(&message->content)) {
    // The node serves no blocks: a request is only counted.
    log::debug(kTarget, fmt::format("Peer {} requests blocks {}-{}", sender, request->from_height, request->to_height));
    table.blocks_requested(from);
  } else {
    auto& response = std::get<BlockResponse>(message->content);
    const std::size_t count = response.blocks.size();
    log::debug(kTarget, fmt::format("Received {} blocks from peer {}", count, sender));
    // Blocks are queued one at a time in response order, each awaiting channel room, and the count
    // recorded is of blocks received, not of those queued successfully.
    for (Block& b : response.blocks) co_await queue_block(blocks, std::move(b));
    table.blocks_responded(from, count);
  }
  table.message_handled(from);
}

}  // namespace velmora::network
