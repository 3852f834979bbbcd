// A transaction as peers gossip it: the transaction's own JSON text travels in
// `data`, wrapped with the sender's identifiers. Only read, never written: the
// node publishes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/json_error.h"
#include "common/result.h"

namespace velmora::network {

struct TransactionPayload {
  // Fields in declaration order: the order of the array form.
  std::string tx_id;
  std::string origin_id;
  std::vector<std::uint8_t> data;  // the JSON text of a Transaction
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> signature;

  // One payload at the reader's position: an object of the five keys (any
  // order, other keys skipped) or an array of exactly the five values. Byte
  // strings are arrays of numbers; a JSON string is refused.
  static vl::Result<TransactionPayload, vl::JsonError> deserialize(vl::json::Reader& reader);
  static vl::Result<TransactionPayload, vl::JsonError> from_json(std::string_view text);

  bool operator==(const TransactionPayload&) const = default;
};

}  // namespace velmora::network
