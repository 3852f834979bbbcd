/*
 * Reads a TransactionPayload. The record macro lists its fields so that the generic read_fields
 * can read either form, and from_json applies it to a whole document.
 */
#include "network/messages/transaction_payload.h"

#include "common/json/record.h"

// The field list follows the struct's declaration order.
VL_JSON_RECORD(velmora::network::TransactionPayload, "TransactionPayload", VL_FIELD(tx_id), VL_FIELD(origin_id),
               VL_FIELD(data), VL_FIELD(timestamp), VL_FIELD(signature));

namespace velmora::network {

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<TransactionPayload>(reader);
}

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::from_json(std::string_view text) {
  return vl::json::read_document<TransactionPayload>(
      text, [](vl::json::Reader& r) { return TransactionPayload::deserialize(r); });
}

}  // namespace velmora::network
