#include "network/messages/transaction_payload.h"

#include "common/json/record.h"

template <>
struct vl::json::Fields<velmora::network::TransactionPayload> {
  using TransactionPayload = velmora::network::TransactionPayload;
  static constexpr std::string_view name = "TransactionPayload";
  static constexpr auto list = std::tuple{
      field("tx_id", &TransactionPayload::tx_id),
      field("origin_id", &TransactionPayload::origin_id),
      field("data", &TransactionPayload::data),
      field("timestamp", &TransactionPayload::timestamp),
      field("signature", &TransactionPayload::signature),
  };
};

namespace velmora::network {

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<TransactionPayload>(reader);
}

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::from_json(std::string_view text) {
  return vl::json::read_document<TransactionPayload>(
      text, [](vl::json::Reader& r) { return TransactionPayload::deserialize(r); });
}

}  // namespace velmora::network
