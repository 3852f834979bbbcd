/*
 * Parses a gossiped NetworkMessage from JSON text. read_enum matches the object's single member
 * name against kVariants, and the matched index picks which alternative of `content` is emplaced
 * and then filled. Block and Transaction contents are newtype variants and are read by their own
 * deserializers. ChainHeight, BlockRequest and BlockResponse are struct variants: a RecordShape
 * gives their field names, and the callback receives each field's index in that list. from_bytes
 * only views the bytes as text and hands them to from_json, which reads the whole document.
 */
#include "network/messages/network_message.h"

#include <utility>

namespace velmora::network {
namespace {

namespace json = vl::json;

// The position of each name is the index passed to the switch in deserialize, and it must match
// the order of the NetworkMessage::Content alternatives, so "ChainHeight" is index 2.
constexpr std::string_view kVariants[] = {"Block", "Transaction", "ChainHeight", "BlockRequest", "BlockResponse"};

// Field indices handed to the struct_variant callback follow this order: 0 is origin_id, 1 is
// height.
constexpr std::string_view kHeightFields[] = {"origin_id", "height"};
constexpr json::RecordShape kHeightShape{"struct variant NetworkMessage::ChainHeight",
                                         "struct variant NetworkMessage::ChainHeight with 2 elements", kHeightFields};
// Index 0 is from_height and index 1 is to_height; the callback picks its target by this order.
constexpr std::string_view kRequestFields[] = {"from_height", "to_height"};
constexpr json::RecordShape kRequestShape{"struct variant NetworkMessage::BlockRequest",
                                          "struct variant NetworkMessage::BlockRequest with 2 elements",
                                          kRequestFields};
// A single field, so the BlockResponse callback ignores the index it is given.
constexpr std::string_view kResponseFields[] = {"blocks"};
constexpr json::RecordShape kResponseShape{"struct variant NetworkMessage::BlockResponse",
                                           "struct variant NetworkMessage::BlockResponse with 1 element",
                                           kResponseFields};

// Moves a reader's value into `out`, or passes its error on.
template <typename T>
json::Status take(vl::Result<T, vl::JsonError> read, T& out) {
  // On error `out` is left as the caller created it; the error travels up and the caller drops the
  // message.
  if (!read) return vl::Err(std::move(read).error());
  out = std::move(read).value();
  return {};
}

// Each array element appends a default Block and then fills it. An empty array leaves `out` empty,
// which is a valid response.
json::Status read_blocks(json::Reader& reader, std::vector<Block>& out) {
  return reader.read_seq(
      [&](std::size_t) -> json::Status { return take(Block::deserialize(reader), out.emplace_back()); });
}

}  // namespace

vl::Result<NetworkMessage, vl::JsonError> NetworkMessage::deserialize(json::Reader& reader) {
  NetworkMessage message;
  auto status = reader.read_enum(kVariants, [&](std::size_t variant, json::VariantForm form) -> json::Status {
    switch (variant) {
      case 0:
        // The alternative is emplaced within the same call that reads it, so `content` holds a
        // Block once the read succeeds.
        return reader.newtype_variant(
            form, [&] { return take(Block::deserialize(reader), message.content.emplace<Block>()); });
      case 1:
        return reader.newtype_variant(form, [&] {
          return take(TransactionPayload::deserialize(reader), message.content.emplace<TransactionPayload>());
        });
      case 2: {
        // The alternative is emplaced before the fields are read, so the callback writes straight
        // into `content`. The reference stays valid because nothing reassigns `content` during the
        // read.
        auto& height = message.content.emplace<ChainHeight>();
        return reader.struct_variant(form, kHeightShape, [&](std::size_t field) {
          // Any index other than 0 is treated as height; this relies on kHeightShape having
          // exactly two fields.
          return field == 0 ? reader.read_string(height.origin_id) : reader.read_u64(height.height);
        });
      }
      case 3: {
        auto& request = message.content.emplace<BlockRequest>();
        return reader.struct_variant(form, kRequestShape, [&](std::size_t field) {
          return reader.read_u64(field == 0 ? request.from_height : request.to_height);
        });
      }
      // Reached for index 4, BlockResponse, the last name in kVariants.
      default: {
        auto& response = message.content.emplace<BlockResponse>();
        return reader.struct_variant(form, kResponseShape, [&](std::size_t) {
          // A repeated key is refused by the record reader before this runs twice.
          return read_blocks(reader, response.blocks);
        });
      }
    }
  });
  // A failed read discards the partly filled message; only a fully read one is returned.
  if (!status) return vl::Err(std::move(status).error());
  return message;
}

vl::Result<NetworkMessage, vl::JsonError> NetworkMessage::from_json(std::string_view text) {
  return json::read_document<NetworkMessage>(text, [](json::Reader& r) { return NetworkMessage::deserialize(r); });
}

vl::Result<NetworkMessage, vl::JsonError> NetworkMessage::from_bytes(std::span<const std::uint8_t> data) {
  // The string_view points into `data` without copying, so `data` must outlive the call. The
  // returned message owns its own strings and byte vectors.
  return from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace velmora::network
