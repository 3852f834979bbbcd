#include "network/messages/transaction_payload.h"

namespace velmora::network {
namespace {

constexpr std::string_view kFields[] = {"tx_id", "origin_id", "data", "timestamp", "signature"};
constexpr vl::json::RecordShape kShape{"struct TransactionPayload", "struct TransactionPayload with 5 elements",
                                       kFields};

}  // namespace

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::deserialize(vl::json::Reader& reader) {
  TransactionPayload payload;
  auto status = reader.read_record(kShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(payload.tx_id);
      case 1: return reader.read_string(payload.origin_id);
      case 2: return reader.read_bytes(payload.data);
      case 3: return reader.read_u64(payload.timestamp);
      default: return reader.read_bytes(payload.signature);
    }
  });
  if (!status) return vl::Err(std::move(status).error());
  return payload;
}

vl::Result<TransactionPayload, vl::JsonError> TransactionPayload::from_json(std::string_view text) {
  return vl::json::read_document<TransactionPayload>(
      text, [](vl::json::Reader& r) { return TransactionPayload::deserialize(r); });
}

}  // namespace velmora::network
