/*
 * Connects Account to the shared JSON record layer: the VL_JSON_RECORD line lists its three fields
 * in order, and each member below forwards to the generic writer or reader for that record.
 */
#include "core/account.h"

#include "common/json/record.h"

VL_JSON_RECORD(velmora::Account, "Account", VL_FIELD(address), VL_FIELD(balance), VL_FIELD(nonce));

namespace velmora {

void Account::serialize(vl::json::Writer& out) const { vl::json::write_text(out, *this); }

vl::json::Status Account::write_sorted(vl::json::Writer& out) const { return vl::json::write_sorted(out, *this); }

std::string Account::to_json() const { return vl::json::text_of(*this); }

vl::Result<Account, vl::JsonError> Account::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<Account>(reader);
}

vl::Result<Account, vl::JsonError> Account::from_json(std::string_view text) {
  // The whole text is read as one document through deserialize.
  return vl::json::read_document<Account>(text, [](vl::json::Reader& r) { return Account::deserialize(r); });
}

}  // namespace velmora
