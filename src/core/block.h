// The chain block: a plain value of twelve members with its hash, its two JSON
// renderings and its reader. Its JSON text is the one block format of the
// system: stored, answered over JSON-RPC and received from peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_error.h"
#include "common/result.h"

namespace velmora {

// Whole seconds since the Unix epoch; a clock before the epoch gives 0 and one
// WARN event.
std::uint64_t current_unix_timestamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct Block {
  // Members in declaration order: the order of the JSON text and of the array form.
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;
  std::string prev_hash;
  std::string hash;
  std::vector<std::string> transactions;
  std::string transactions_root;
  std::string state_root;
  std::string receipts_root;
  std::string validator;
  std::uint64_t nonce = 0;
  std::string origin_id;
  // Absent (JSON null) and present-but-empty are different values.
  std::optional<std::vector<std::uint8_t>> signature;

  // A fresh, unsealed block stamped with `now`, its roots 64 zero characters
  // each and its hash computed.
  static Block create(std::uint64_t index, std::string prev_hash, std::string origin_id,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // SHA-256 over index, timestamp (8 bytes little-endian each), prev_hash, the
  // three roots, validator, nonce (8 bytes little-endian) and origin_id, joined
  // without separators; 64 lowercase hexadecimal characters.
  std::string calculate_hash() const;

  // Compact JSON text, appended to the writer's buffer.
  void serialize(vl::json::Writer& out) const;
  // The answer form: the same members with their keys in byte order.
  vl::json::Status write_sorted(vl::json::Writer& out) const;
  // The answer form as a JSON value.
  nlohmann::json serialize_value() const;

  // One block at the reader's position, in object or array form.
  static vl::Result<Block, vl::JsonError> deserialize(vl::json::Reader& reader);
  // A whole text holding one block and nothing but white space around it.
  static vl::Result<Block, vl::JsonError> from_json(std::string_view text);

  std::string to_json() const;

  bool operator==(const Block&) const = default;
};

}  // namespace velmora
