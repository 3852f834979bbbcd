// The outcome of executing one transaction: its status, gas and place in the
// block, with log entries. The compact text is hashed into the receipts root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_error.h"
#include "common/result.h"

namespace velmora {

// "Success", or a failure with its reason: {"Failure":{"reason":"..."}}.
struct TransactionStatus {
  enum class Kind : std::uint8_t { Success, Failure };
  Kind kind = Kind::Success;
  std::string reason;  // failures only

  static TransactionStatus success() { return {}; }
  static TransactionStatus failure(std::string reason) { return {Kind::Failure, std::move(reason)}; }
  bool is_success() const { return kind == Kind::Success; }

  // The same text in both forms: its objects have one member each.
  void serialize(vl::json::Writer& out) const;
  static vl::json::Status deserialize(vl::json::Reader& reader, TransactionStatus& out);

  bool operator==(const TransactionStatus&) const = default;
};

struct TransactionLog {
  std::string address;
  std::vector<std::string> topics;
  std::vector<std::uint8_t> data;

  void serialize(vl::json::Writer& out) const;
  static vl::json::Status deserialize(vl::json::Reader& reader, TransactionLog& out);

  bool operator==(const TransactionLog&) const = default;
};

struct TransactionReceipt {
  std::string tx_hash;
  TransactionStatus status;
  std::uint64_t gas_used = 0;
  std::string block_hash;
  std::uint64_t block_number = 0;
  std::uint64_t tx_index = 0;  // position in the block, from 0
  std::vector<TransactionLog> logs;

  void serialize(vl::json::Writer& out) const;
  // The answer form, keys in byte order at every depth.
  vl::json::Status write_sorted(vl::json::Writer& out) const;
  // The answer form as a JSON value; cannot fail: a receipt holds no 128-bit number.
  nlohmann::json serialize_value() const;
  static vl::Result<TransactionReceipt, vl::JsonError> deserialize(vl::json::Reader& reader);
  static vl::Result<TransactionReceipt, vl::JsonError> from_json(std::string_view text);

  std::string to_json() const;

  bool operator==(const TransactionReceipt&) const = default;
};

}  // namespace velmora
