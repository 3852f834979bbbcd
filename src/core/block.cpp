/*
 * Builds, hashes and converts blocks. create fills in a new block and hashes it last.
 * calculate_hash feeds the members to SHA-256 in a fixed order, with integers as 8 little-endian
 * bytes. The JSON members forward to the record layer described by the VL_JSON_RECORD line.
 */
#include "core/block.h"

#include <array>

#include "common/hex.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/sha256.h"

namespace velmora {
namespace {

constexpr std::string_view kLogTarget = "velmora::block";
constexpr std::string_view kZeroRoot = "0000000000000000000000000000000000000000000000000000000000000000";

// Byte i holds bits 8i to 8i+7, so the value 1 becomes 01 00 00 00 00 00 00 00.
void update_le64(vl::Sha256& sha, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  sha.update(bytes);
}

}  // namespace
}  // namespace velmora

// This field list gives the JSON members and their order; it follows the declaration order of
// Block.
VL_JSON_RECORD(velmora::Block, "Block", VL_FIELD(index), VL_FIELD(timestamp), VL_FIELD(prev_hash), VL_FIELD(hash),
               VL_FIELD(transactions), VL_FIELD(transactions_root), VL_FIELD(state_root), VL_FIELD(receipts_root),
               VL_FIELD(validator), VL_FIELD(nonce), VL_FIELD(origin_id), VL_FIELD(signature));

namespace velmora {

std::uint64_t current_unix_timestamp(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch yields 0, so a negative count never reaches the unsigned cast.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    vl::log::warn(kLogTarget, "[block] Warning: SystemTime went backwards");
    return 0;
  }
  // duration_cast truncates, so 1.9 seconds after the epoch gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Block Block::create(std::uint64_t index, std::string prev_hash, std::string origin_id,
                    std::chrono::system_clock::time_point now) {
  Block block;
  block.timestamp = current_unix_timestamp(now);
  // All three roots start as the same zero text. validator, nonce and signature keep their
  // defaults: empty, 0 and absent.
  block.transactions_root = std::string(kZeroRoot);
  block.state_root = block.transactions_root;
  block.receipts_root = block.transactions_root;
  block.index = index;
  block.prev_hash = std::move(prev_hash);
  block.origin_id = std::move(origin_id);
  // The hash comes last, after every input is set. Any later change to a hashed member leaves this
  // hash stale until it is computed again.
  block.hash = block.calculate_hash();
  return block;
}

std::string Block::calculate_hash() const {
  vl::Sha256 sha;
  update_le64(sha, index);
  update_le64(sha, timestamp);
  // Text members are hashed as their characters, not as decoded hex, so the same hash written in
  // upper case gives a different digest.
  sha.update(prev_hash);
  sha.update(transactions_root);
  sha.update(state_root);
  sha.update(receipts_root);
  sha.update(validator);
  update_le64(sha, nonce);
  sha.update(origin_id);
  return vl::hex_encode(sha.finish());
}

void Block::serialize(vl::json::Writer& out) const { vl::json::write_text(out, *this); }

vl::json::Status Block::write_sorted(vl::json::Writer& out) const { return vl::json::write_sorted(out, *this); }

std::string Block::to_json() const { return vl::json::text_of(*this); }

vl::Result<Block, vl::JsonError> Block::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<Block>(reader);
}

vl::Result<Block, vl::JsonError> Block::from_json(std::string_view text) {
  // The whole text must hold exactly one block, read through deserialize.
  return vl::json::read_document<Block>(text, [](vl::json::Reader& r) { return Block::deserialize(r); });
}

}  // namespace velmora
