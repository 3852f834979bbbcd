// An account: its address, spendable balance and the nonce its next
// transaction must carry. The compact text is stored and hashed into the state root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_error.h"
#include "common/result.h"
#include "common/u128.h"

namespace velmora {

struct Account {
  std::string address;
  vl::u128 balance = 0;
  std::uint64_t nonce = 0;

  // {"address":"abc","balance":5,"nonce":1}; the balance in full, up to 39 digits.
  void serialize(vl::json::Writer& out) const;
  // The answer form, keys in byte order; "number out of range" for a balance
  // above 2^64 - 1.
  vl::json::Status write_sorted(vl::json::Writer& out) const;
  // The answer form as a JSON value, failing as write_sorted does.
  vl::Result<nlohmann::json, vl::JsonError> serialize_value() const;
  static vl::Result<Account, vl::JsonError> deserialize(vl::json::Reader& reader);
  static vl::Result<Account, vl::JsonError> from_json(std::string_view text);

  std::string to_json() const;

  bool operator==(const Account&) const = default;
};

}  // namespace velmora
