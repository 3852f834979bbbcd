#include "core/receipt.h"

#include <nlohmann/json.hpp>

#include "common/json/value.h"

namespace velmora {
namespace {

constexpr std::string_view kStatusVariants[] = {"Success", "Failure"};
constexpr std::string_view kFailureFields[] = {"reason"};
constexpr vl::json::RecordShape kFailureShape{"struct variant TransactionStatus::Failure",
                                              "struct variant TransactionStatus::Failure with 1 element",
                                              kFailureFields};

constexpr std::string_view kLogFields[] = {"address", "topics", "data"};
constexpr vl::json::RecordShape kLogShape{"struct TransactionLog", "struct TransactionLog with 3 elements",
                                          kLogFields};

constexpr std::string_view kReceiptFields[] = {"tx_hash",      "status",   "gas_used", "block_hash",
                                               "block_number", "tx_index", "logs"};
constexpr vl::json::RecordShape kReceiptShape{"struct TransactionReceipt",
                                              "struct TransactionReceipt with 7 elements", kReceiptFields};

}  // namespace

void TransactionStatus::serialize(vl::json::Writer& out) const {
  if (is_success()) {
    out.string("Success");
    return;
  }
  out.begin_object().key("Failure").begin_object().key("reason").string(reason).end_object().end_object();
}

nlohmann::json TransactionStatus::serialize_value() const {
  if (is_success()) return "Success";
  return nlohmann::json{{"Failure", nlohmann::json{{"reason", reason}}}};
}

vl::json::Status TransactionStatus::deserialize(vl::json::Reader& reader, TransactionStatus& out) {
  return reader.read_enum(kStatusVariants, [&](std::size_t variant, vl::json::VariantForm form) -> vl::json::Status {
    if (variant == 0) {
      out = success();
      return reader.unit_variant(form);
    }
    out = failure({});
    return reader.struct_variant(form, kFailureShape, [&](std::size_t) { return reader.read_string(out.reason); });
  });
}

void TransactionLog::serialize(vl::json::Writer& out) const {
  out.begin_object();
  out.key("address").string(address);
  out.key("topics").strings(topics);
  out.key("data").bytes(data);
  out.end_object();
}

nlohmann::json TransactionLog::serialize_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["address"] = address;
  value["topics"] = topics;
  value["data"] = vl::json::bytes_value(data);
  return value;
}

vl::json::Status TransactionLog::deserialize(vl::json::Reader& reader, TransactionLog& out) {
  return reader.read_record(kLogShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(out.address);
      case 1: return reader.read_strings(out.topics);
      default: return reader.read_bytes(out.data);
    }
  });
}

void TransactionReceipt::serialize(vl::json::Writer& out) const {
  out.begin_object();
  out.key("tx_hash").string(tx_hash);
  out.key("status");
  status.serialize(out);
  out.key("gas_used").u64(gas_used);
  out.key("block_hash").string(block_hash);
  out.key("block_number").u64(block_number);
  out.key("tx_index").u64(tx_index);
  out.key("logs").begin_array();
  for (const TransactionLog& log : logs) log.serialize(out);
  out.end_array();
  out.end_object();
}

std::string TransactionReceipt::to_json() const {
  std::string text;
  vl::json::Writer writer(text);
  serialize(writer);
  return text;
}

nlohmann::json TransactionReceipt::serialize_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["tx_hash"] = tx_hash;
  value["status"] = status.serialize_value();
  value["gas_used"] = gas_used;
  value["block_hash"] = block_hash;
  value["block_number"] = block_number;
  value["tx_index"] = tx_index;
  nlohmann::json logs_value = nlohmann::json::array();
  for (const TransactionLog& log : logs) logs_value.push_back(log.serialize_value());
  value["logs"] = std::move(logs_value);
  return value;
}

vl::Result<TransactionReceipt, vl::JsonError> TransactionReceipt::deserialize(vl::json::Reader& reader) {
  TransactionReceipt receipt;
  auto status = reader.read_record(kReceiptShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(receipt.tx_hash);
      case 1: return TransactionStatus::deserialize(reader, receipt.status);
      case 2: return reader.read_u64(receipt.gas_used);
      case 3: return reader.read_string(receipt.block_hash);
      case 4: return reader.read_u64(receipt.block_number);
      case 5: return reader.read_usize(receipt.tx_index);
      default:
        receipt.logs.clear();
        return reader.read_seq([&](std::size_t) { return TransactionLog::deserialize(reader, receipt.logs.emplace_back()); });
    }
  });
  if (!status) return vl::Err(std::move(status).error());
  return receipt;
}

vl::Result<TransactionReceipt, vl::JsonError> TransactionReceipt::from_json(std::string_view text) {
  return vl::json::read_document<TransactionReceipt>(
      text, [](vl::json::Reader& r) { return TransactionReceipt::deserialize(r); });
}

}  // namespace velmora
