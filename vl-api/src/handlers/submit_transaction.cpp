/*
 * Reads the POST /transactions body into a SubmitTransactionRequest and turns it into the
 * parameter text of the node's submit call. transaction_text writes the request as the node's
 * transaction form, adding a fixed fee limit, a zero nonce, an empty hash and a null signature.
 * submit_params then hex-encodes that text's bytes and wraps the hex in a one-element JSON array.
 */
#include "handlers/submit_transaction.h"

#include <span>
#include <string_view>

#include "common/hex.h"
#include "common/json/writer.h"

namespace vl_api {

namespace {

constexpr std::string_view kFields[] = {"from", "to", "amount", "data"};
constexpr vl::json::RecordShape kShape{"struct SubmitTransactionRequest",
                                       "struct SubmitTransactionRequest with 4 elements", kFields,
                                       /*optional_fields=*/1u << 3};

// Written as the fee_limit of every transaction, whatever the amount or payload.
constexpr std::uint64_t kFeeLimit = 21000;

}  // namespace

// The field index the reader passes follows the order of kFields: 0 from, 1 to, 2 amount, and
// anything else data.
vl::json::Status read_submit_transaction(vl::json::Reader& reader, SubmitTransactionRequest& out) {
  return reader.read_record(kShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(out.from);
      case 1: return reader.read_string(out.to);
      case 2: return reader.read_u64(out.amount);
      default:
        return vl::json::read_optional(reader, out.data,
                                       [&](std::vector<std::uint8_t>& bytes) { return reader.read_bytes(bytes); });
    }
  });
}

std::string transaction_text(const SubmitTransactionRequest& request) {
  // Gives bytes() something to refer to when no payload was sent, so an absent or null "data" is
  // written as an empty byte list.
  static const std::vector<std::uint8_t> kNoPayload;
  std::string text;
  vl::json::Writer writer(text);
  writer.begin_object()
      .key("amount")
      .u64(request.amount)
      .key("fee_limit")
      .u64(kFeeLimit)
      .key("hash")
      .string("")
      .key("nonce")
      .u64(0)
      .key("payload")
      .bytes(request.data ? *request.data : kNoPayload)
      .key("recipient")
      .string(request.to)
      .key("sender")
      .string(request.from)
      .key("signature")
      .null()
      .key("tx_type")
      .string("Transfer")
      .end_object();
  return text;
}

std::string submit_params(const SubmitTransactionRequest& request) {
  const std::string text = transaction_text(request);
  // The hex covers the text's bytes exactly as written, so the node decodes the same JSON text
  // that transaction_text produced.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string params;
  vl::json::Writer(params).begin_array().string(vl::hex_encode(std::span(bytes, text.size()))).end_array();
  return params;
}

}  // namespace vl_api
