// The records' answer forms as JSON values, for callers that want a tree: the
// one source of the records that needs the JSON library's whole header.
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "core/account.h"
#include "core/block.h"
#include "core/receipt.h"
#include "core/transaction.h"

namespace velmora {
namespace {

template <typename Record>
vl::Result<nlohmann::json, vl::JsonError> sorted_value(const Record& record) {
  std::string text;
  vl::json::Writer out(text, vl::json::KeyOrder::Sorted);
  return vl::json::value_of_sorted(record.write_sorted(out), text);
}

}  // namespace

vl::Result<nlohmann::json, vl::JsonError> Account::serialize_value() const { return sorted_value(*this); }

// Cannot fail: a block holds no 128-bit number.
nlohmann::json Block::serialize_value() const { return sorted_value(*this).value(); }

// Cannot fail: a receipt holds no 128-bit number.
nlohmann::json TransactionReceipt::serialize_value() const { return sorted_value(*this).value(); }

vl::Result<nlohmann::json, vl::JsonError> Transaction::serialize_value() const { return sorted_value(*this); }

}  // namespace velmora
