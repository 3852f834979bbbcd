#include "core/account.h"

#include <nlohmann/json.hpp>

#include "common/json/value.h"

namespace velmora {
namespace {

constexpr std::string_view kFields[] = {"address", "balance", "nonce"};
constexpr vl::json::RecordShape kShape{"struct Account", "struct Account with 3 elements", kFields};

}  // namespace

void Account::serialize(vl::json::Writer& out) const {
  out.begin_object();
  out.key("address").string(address);
  out.key("balance").u128(balance);
  out.key("nonce").u64(nonce);
  out.end_object();
}

std::string Account::to_json() const {
  std::string text;
  vl::json::Writer writer(text);
  serialize(writer);
  return text;
}

vl::Result<nlohmann::json, vl::JsonError> Account::serialize_value() const {
  auto balance_value = vl::json::u128_value(balance);
  if (!balance_value) return vl::Err(std::move(balance_value).error());
  nlohmann::json value = nlohmann::json::object();
  value["address"] = address;
  value["balance"] = std::move(*balance_value);
  value["nonce"] = nonce;
  return value;
}

vl::Result<Account, vl::JsonError> Account::deserialize(vl::json::Reader& reader) {
  Account account;
  auto status = reader.read_record(kShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(account.address);
      case 1: return reader.read_u128(account.balance);
      default: return reader.read_u64(account.nonce);
    }
  });
  if (!status) return vl::Err(std::move(status).error());
  return account;
}

vl::Result<Account, vl::JsonError> Account::from_json(std::string_view text) {
  return vl::json::read_document<Account>(text, [](vl::json::Reader& r) { return Account::deserialize(r); });
}

}  // namespace velmora
