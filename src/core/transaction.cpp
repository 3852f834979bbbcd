#include "core/transaction.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "common/hex.h"
#include "common/json/value.h"
#include "common/sha256.h"

namespace velmora {
namespace {

constexpr std::string_view kTypeNames[] = {"Transfer", "DataRecord", "GovernanceAction", "StakeDeposit",
                                           "StakeWithdraw"};
// The kind's JSON text, quotes included: the first part of the hash input.
constexpr std::string_view kQuotedTypeNames[] = {"\"Transfer\"", "\"DataRecord\"", "\"GovernanceAction\"",
                                                 "\"StakeDeposit\"", "\"StakeWithdraw\""};


constexpr std::string_view kTransactionFields[] = {"tx_type",   "sender",  "recipient", "amount", "nonce",
                                                   "fee_limit", "payload", "signature", "hash"};
constexpr vl::json::RecordShape kShape{"struct Transaction", "struct Transaction with 9 elements", kTransactionFields,
                                       (std::uint64_t{1} << 2) | (std::uint64_t{1} << 7)};

template <std::size_t N>
void update_be(vl::Sha256& sha, vl::u128 value) {
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[N - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  sha.update(bytes);
}

}  // namespace

std::string_view to_string(TransactionType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

vl::json::Status read_transaction_type(vl::json::Reader& reader, TransactionType& out) {
  return reader.read_enum(kTypeNames, [&](std::size_t variant, vl::json::VariantForm form) -> vl::json::Status {
    out = static_cast<TransactionType>(variant);
    return reader.unit_variant(form);
  });
}

std::string Transaction::calculate_hash() const {
  vl::Sha256 sha;
  sha.update(kQuotedTypeNames[static_cast<std::size_t>(tx_type)]);
  sha.update(sender);
  if (recipient) sha.update(*recipient);
  update_be<16>(sha, amount);
  update_be<8>(sha, nonce);
  update_be<8>(sha, fee_limit);
  sha.update(payload);
  return vl::hex_encode(sha.finish());
}

bool Transaction::verify_signature() const {
  // The order of the checks is fixed: the first that fails gives the answer.
  if (calculate_hash() != hash) return false;
  if (!signature) return false;
  const auto key_bytes = vl::hex_decode(sender);
  if (!key_bytes || key_bytes->size() != 32) return false;
  // A key that is no curve point fails inside the verification below; the
  // answer is the same no either way.
  if (signature->size() != 64) return false;
  const auto message = vl::hex_decode(hash);
  if (!message) return false;
  vl::ed25519::PublicKey key;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  vl::ed25519::Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  return vl::ed25519::verify(key, *message, sig);
}

void Transaction::serialize(vl::json::Writer& out) const {
  out.begin_object();
  out.key("tx_type").string(to_string(tx_type));
  out.key("sender").string(sender);
  out.key("recipient");
  if (recipient) {
    out.string(*recipient);
  } else {
    out.null();
  }
  out.key("amount").u128(amount);
  out.key("nonce").u64(nonce);
  out.key("fee_limit").u64(fee_limit);
  out.key("payload").bytes(payload);
  out.key("signature");
  if (signature) {
    out.bytes(*signature);
  } else {
    out.null();
  }
  out.key("hash").string(hash);
  out.end_object();
}

std::string Transaction::to_json() const {
  std::string text;
  vl::json::Writer writer(text);
  serialize(writer);
  return text;
}

vl::Result<nlohmann::json, vl::JsonError> Transaction::serialize_value() const {
  auto amount_value = vl::json::u128_value(amount);
  if (!amount_value) return vl::Err(std::move(amount_value).error());
  nlohmann::json value = nlohmann::json::object();
  value["tx_type"] = to_string(tx_type);
  value["sender"] = sender;
  value["recipient"] = recipient ? nlohmann::json(*recipient) : nlohmann::json(nullptr);
  value["amount"] = std::move(*amount_value);
  value["nonce"] = nonce;
  value["fee_limit"] = fee_limit;
  value["payload"] = vl::json::bytes_value(payload);
  value["signature"] = signature ? vl::json::bytes_value(*signature) : nlohmann::json(nullptr);
  value["hash"] = hash;
  return value;
}

vl::Result<Transaction, vl::JsonError> Transaction::deserialize(vl::json::Reader& reader) {
  Transaction tx;
  auto status = reader.read_record(kShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return read_transaction_type(reader, tx.tx_type);
      case 1: return reader.read_string(tx.sender);
      case 2:
        return vl::json::read_optional(reader, tx.recipient, [&](auto& text) { return reader.read_string(text); });
      case 3: return reader.read_u128(tx.amount);
      case 4: return reader.read_u64(tx.nonce);
      case 5: return reader.read_u64(tx.fee_limit);
      case 6: return reader.read_bytes(tx.payload);
      case 7:
        return vl::json::read_optional(reader, tx.signature, [&](auto& bytes) { return reader.read_bytes(bytes); });
      default: return reader.read_string(tx.hash);
    }
  });
  if (!status) return vl::Err(std::move(status).error());
  return tx;
}

vl::Result<Transaction, vl::JsonError> Transaction::from_json(std::string_view text) {
  return vl::json::read_document<Transaction>(text,
                                              [](vl::json::Reader& r) { return Transaction::deserialize(r); });
}

}  // namespace velmora
