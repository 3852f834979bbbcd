#include "core/block.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/json/value.h"
#include "common/log.h"
#include "common/sha256.h"

namespace velmora {
namespace {

constexpr std::string_view kLogTarget = "velmora::block";
constexpr std::string_view kZeroRoot = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::string_view kFields[] = {
    "index",     "timestamp", "prev_hash", "hash",  "transactions", "transactions_root",
    "state_root", "receipts_root", "validator", "nonce", "origin_id",    "signature",
};
constexpr vl::json::RecordShape kShape{"struct Block", "struct Block with 12 elements", kFields,
                                       std::uint64_t{1} << 11};

void update_le64(vl::Sha256& sha, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  sha.update(bytes);
}

}  // namespace

std::uint64_t current_unix_timestamp(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    vl::log::warn(kLogTarget, "[block] Warning: SystemTime went backwards");
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Block Block::create(std::uint64_t index, std::string prev_hash, std::string origin_id,
                    std::chrono::system_clock::time_point now) {
  Block block;
  block.timestamp = current_unix_timestamp(now);
  block.transactions_root = std::string(kZeroRoot);
  block.state_root = block.transactions_root;
  block.receipts_root = block.transactions_root;
  block.index = index;
  block.prev_hash = std::move(prev_hash);
  block.origin_id = std::move(origin_id);
  block.hash = block.calculate_hash();
  return block;
}

std::string Block::calculate_hash() const {
  vl::Sha256 sha;
  update_le64(sha, index);
  update_le64(sha, timestamp);
  sha.update(prev_hash);
  sha.update(transactions_root);
  sha.update(state_root);
  sha.update(receipts_root);
  sha.update(validator);
  update_le64(sha, nonce);
  sha.update(origin_id);
  return vl::hex_encode(sha.finish());
}

void Block::serialize(vl::json::Writer& out) const {
  out.begin_object();
  out.key("index").u64(index);
  out.key("timestamp").u64(timestamp);
  out.key("prev_hash").string(prev_hash);
  out.key("hash").string(hash);
  out.key("transactions").strings(transactions);
  out.key("transactions_root").string(transactions_root);
  out.key("state_root").string(state_root);
  out.key("receipts_root").string(receipts_root);
  out.key("validator").string(validator);
  out.key("nonce").u64(nonce);
  out.key("origin_id").string(origin_id);
  out.key("signature");
  if (signature) {
    out.bytes(*signature);
  } else {
    out.null();
  }
  out.end_object();
}

std::string Block::to_json() const {
  std::string text;
  vl::json::Writer writer(text);
  serialize(writer);
  return text;
}

nlohmann::json Block::serialize_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["index"] = index;
  value["timestamp"] = timestamp;
  value["prev_hash"] = prev_hash;
  value["hash"] = hash;
  value["transactions"] = transactions;
  value["transactions_root"] = transactions_root;
  value["state_root"] = state_root;
  value["receipts_root"] = receipts_root;
  value["validator"] = validator;
  value["nonce"] = nonce;
  value["origin_id"] = origin_id;
  value["signature"] = signature ? vl::json::bytes_value(*signature) : nlohmann::json(nullptr);
  return value;
}

vl::Result<Block, vl::JsonError> Block::deserialize(vl::json::Reader& reader) {
  Block block;
  auto status = reader.read_record(kShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_u64(block.index);
      case 1: return reader.read_u64(block.timestamp);
      case 2: return reader.read_string(block.prev_hash);
      case 3: return reader.read_string(block.hash);
      case 4: return reader.read_strings(block.transactions);
      case 5: return reader.read_string(block.transactions_root);
      case 6: return reader.read_string(block.state_root);
      case 7: return reader.read_string(block.receipts_root);
      case 8: return reader.read_string(block.validator);
      case 9: return reader.read_u64(block.nonce);
      case 10: return reader.read_string(block.origin_id);
      default:
        return vl::json::read_optional(reader, block.signature, [&](auto& bytes) { return reader.read_bytes(bytes); });
    }
  });
  if (!status) return vl::Err(std::move(status).error());
  return block;
}

vl::Result<Block, vl::JsonError> Block::from_json(std::string_view text) {
  return vl::json::read_document<Block>(text, [](vl::json::Reader& r) { return Block::deserialize(r); });
}

}  // namespace velmora
