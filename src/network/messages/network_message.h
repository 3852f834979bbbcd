// What peers gossip: one JSON text per message, an object whose single member
// names the kind. Only read, never written: the node publishes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/reader.h"
#include "common/json_error.h"
#include "common/result.h"
#include "core/block.h"
#include "network/messages/transaction_payload.h"

namespace velmora::network {

struct ChainHeight {
  std::string origin_id;
  std::uint64_t height = 0;
  bool operator==(const ChainHeight&) const = default;
};

struct BlockRequest {
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;  // may be below from_height: nothing compares them
  bool operator==(const BlockRequest&) const = default;
};

struct BlockResponse {
  std::vector<Block> blocks;
  bool operator==(const BlockResponse&) const = default;
};

struct NetworkMessage {
  // Alternatives in the order of the variant names on the wire.
  using Content = std::variant<Block, TransactionPayload, ChainHeight, BlockRequest, BlockResponse>;
  Content content;

  // {"Block":...}, {"Transaction":...}, {"ChainHeight":...}, {"BlockRequest":...}
  // or {"BlockResponse":...}; each content in object or array form. The nesting
  // limit counts the enclosing object too.
  static vl::Result<NetworkMessage, vl::JsonError> deserialize(vl::json::Reader& reader);
  // A whole gossip payload: one message and nothing but white space after it.
  static vl::Result<NetworkMessage, vl::JsonError> from_bytes(std::span<const std::uint8_t> data);
  static vl::Result<NetworkMessage, vl::JsonError> from_json(std::string_view text);

  bool operator==(const NetworkMessage&) const = default;
};

}  // namespace velmora::network
