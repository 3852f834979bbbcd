// Feeds any bytes to the gossip message reader, as peers can. Whatever it
// reads must hold together: each block in it writes back to a text that reads
// to the same block, and errors carry a sane place.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "network/messages/network_message.h"

namespace {

void check_block(const velmora::Block& block) {
  const auto again = velmora::Block::from_json(block.to_json());
  if (!again || !(*again == block)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = velmora::network::NetworkMessage::from_bytes(std::span(data, size));
  if (!message) {
    const vl::JsonError& e = message.error();
    if (e.message.empty()) std::abort();
    if (e.line > 0 && e.column > size) std::abort();
    return 0;
  }
  if (const auto* block = std::get_if<velmora::Block>(&message->content)) check_block(*block);
  if (const auto* response = std::get_if<velmora::network::BlockResponse>(&message->content)) {
    for (const auto& block : response->blocks) check_block(block);
  }
  return 0;
}
