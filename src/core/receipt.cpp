/*
 * Connects the receipt types to the JSON layer. TransactionStatus gets a hand-written codec
 * specialization, because its two forms are a bare string or an object with one key.
 * TransactionLog and TransactionReceipt are records whose field lists appear in VL_JSON_RECORD,
 * and the receipt's status member goes through that specialization. Reading uses read_enum for the
 * status and read_fields for the records.
 */
#include "core/receipt.h"

#include "common/json/record.h"

namespace velmora {
namespace {

// The variant index follows this order: 0 is Success and 1 is Failure, as deserialize expects.
constexpr std::string_view kStatusVariants[] = {"Success", "Failure"};
constexpr std::string_view kFailureFields[] = {"reason"};
// The shape given to struct_variant: two descriptive texts and the single field name, reason.
constexpr vl::json::RecordShape kFailureShape{"struct variant TransactionStatus::Failure",
                                              "struct variant TransactionStatus::Failure with 1 element",
                                              kFailureFields};

}  // namespace
}  // namespace velmora

// The status is an enumeration with a struct variant, not a record: it keeps
// its own writer and reader, and its one-member objects are sorted as written.
template <>
struct vl::json::Codec<velmora::TransactionStatus> {
  // Writing and reading go straight to the status's own members.
  static void write(Writer& out, const velmora::TransactionStatus& status) { status.serialize(out); }
  static Status read(Reader& reader, velmora::TransactionStatus& status) {
    return velmora::TransactionStatus::deserialize(reader, status);
  }
};

VL_JSON_RECORD(velmora::TransactionLog, "TransactionLog", VL_FIELD(address), VL_FIELD(topics), VL_FIELD(data));

// tx_index is written and read through UsizeCodec rather than the default codec for its type.
VL_JSON_RECORD(velmora::TransactionReceipt, "TransactionReceipt", VL_FIELD(tx_hash), VL_FIELD(status),
               VL_FIELD(gas_used), VL_FIELD(block_hash), VL_FIELD(block_number),
               VL_FIELD_AS(tx_index, vl::json::UsizeCodec), VL_FIELD(logs));

namespace velmora {

void TransactionStatus::serialize(vl::json::Writer& out) const {
  if (is_success()) {
    out.string("Success");
    return;
  }
  // An empty reason is still written: failure("") gives {"Failure":{"reason":""}}.
  out.begin_object().key("Failure").begin_object().key("reason").string(reason).end_object().end_object();
}

vl::json::Status TransactionStatus::deserialize(vl::json::Reader& reader, TransactionStatus& out) {
  return reader.read_enum(kStatusVariants, [&](std::size_t variant, vl::json::VariantForm form) -> vl::json::Status {
    if (variant == 0) {
      // unit_variant checks that the value came in the form a unit variant allows.
      out = success();
      return reader.unit_variant(form);
    }
    // out becomes a failure with an empty reason before its field is read. The field callback
    // ignores its index, because reason is the only field.
    out = failure({});
    return reader.struct_variant(form, kFailureShape, [&](std::size_t) { return reader.read_string(out.reason); });
  });
}

void TransactionLog::serialize(vl::json::Writer& out) const { vl::json::write_text(out, *this); }

vl::json::Status TransactionLog::deserialize(vl::json::Reader& reader, TransactionLog& out) {
  // Fills the caller's log in place and returns only a status.
  return vl::json::read_fields(reader, out);
}

void TransactionReceipt::serialize(vl::json::Writer& out) const { vl::json::write_text(out, *this); }

vl::json::Status TransactionReceipt::write_sorted(vl::json::Writer& out) const {
  return vl::json::write_sorted(out, *this);
}

std::string TransactionReceipt::to_json() const { return vl::json::text_of(*this); }

vl::Result<TransactionReceipt, vl::JsonError> TransactionReceipt::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<TransactionReceipt>(reader);
}

vl::Result<TransactionReceipt, vl::JsonError> TransactionReceipt::from_json(std::string_view text) {
  return vl::json::read_document<TransactionReceipt>(
      text, [](vl::json::Reader& r) { return TransactionReceipt::deserialize(r); });
}

}  // namespace velmora
