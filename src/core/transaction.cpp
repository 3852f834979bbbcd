/*
 * Hashes, verifies and converts transactions. The kind travels by name in JSON through
 * TransactionTypeCodec, and its quoted name is the first input to the hash. calculate_hash digests
 * the members in a fixed order. verify_signature recomputes that hash, then checks the sender's
 * Ed25519 signature over the hash's decoded bytes. The remaining members forward to the JSON
 * record layer.
 */
#include "core/transaction.h"

#include <array>

#include "common/ed25519.h"
#include "common/hex.h"
#include "common/json/record.h"
#include "common/sha256.h"

namespace velmora {
namespace {

// Indexed by the enumerator's value, both when writing the name and when casting a read index
// back, so this order and kQuotedTypeNames must follow TransactionType.
constexpr std::string_view kTypeNames[] = {"Transfer", "DataRecord", "GovernanceAction", "StakeDeposit",
                                           "StakeWithdraw"};
// The kind's JSON text, quotes included: the first part of the hash input.
constexpr std::string_view kQuotedTypeNames[] = {"\"Transfer\"", "\"DataRecord\"", "\"GovernanceAction\"",
                                                 "\"StakeDeposit\"", "\"StakeWithdraw\""};

// The kind travels by its name.
struct TransactionTypeCodec {
  static void write(vl::json::Writer& out, TransactionType type) { out.string(to_string(type)); }
  // Gives the escaped length of the name without writing it, for json_size.
  static std::size_t size(TransactionType type) { return vl::json::escaped_size(to_string(type)); }
  static vl::json::Status read(vl::json::Reader& reader, TransactionType& type) {
    return read_transaction_type(reader, type);
  }
};

template <std::size_t N>
void update_be(vl::Sha256& sha, vl::u128 value) {
  std::array<std::uint8_t, N> bytes;
  // Most significant byte first: N = 8 and value 1 give 00 00 00 00 00 00 00 01. N = 16 covers all
  // 128 bits of amount.
  for (std::size_t i = 0; i < N; ++i) bytes[N - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  sha.update(bytes);
}

}  // namespace
}  // namespace velmora

VL_JSON_RECORD(velmora::Transaction, "Transaction", VL_FIELD_AS(tx_type, velmora::TransactionTypeCodec),
               VL_FIELD(sender), VL_FIELD(recipient), VL_FIELD(amount), VL_FIELD(nonce), VL_FIELD(fee_limit),
               VL_FIELD(payload), VL_FIELD(signature), VL_FIELD(hash));

namespace velmora {

// Precondition: type is one of the five enumerators, since the value indexes the array directly.
std::string_view to_string(TransactionType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

vl::json::Status read_transaction_type(vl::json::Reader& reader, TransactionType& out) {
  return reader.read_enum(kTypeNames, [&](std::size_t variant, vl::json::VariantForm form) -> vl::json::Status {
    // The matched name's index becomes the kind; unit_variant then checks the form.
    out = static_cast<TransactionType>(variant);
    return reader.unit_variant(form);
  });
}

std::string Transaction::calculate_hash() const {
  vl::Sha256 sha;
  // The sender is hashed as its text, not as decoded key bytes.
  sha.update(kQuotedTypeNames[static_cast<std::size_t>(tx_type)]);
  sha.update(sender);
  // An absent recipient adds no bytes at all.
  if (recipient) sha.update(*recipient);
  update_be<16>(sha, amount);
  update_be<8>(sha, nonce);
  update_be<8>(sha, fee_limit);
  // The payload bytes are appended as they are, with no length in front.
  sha.update(payload);
  return vl::hex_encode(sha.finish());
}

bool Transaction::verify_signature() const {
  // The order of the checks is fixed: the first that fails gives the answer.
  if (calculate_hash() != hash) return false;
  if (!signature) return false;
  const auto key_bytes = vl::hex_decode(sender);
  // The sender text must decode to exactly 32 bytes to serve as the public key.
  if (!key_bytes || key_bytes->size() != 32) return false;
  // A key that is no curve point fails inside the verification below; the
  // answer is the same no either way.
  if (signature->size() != 64) return false;
  // The signed message is the bytes the hash text decodes to.
  const auto message = vl::hex_decode(hash);
  if (!message) return false;
  vl::ed25519::PublicKey key;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  vl::ed25519::Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  return vl::ed25519::verify(key, *message, sig);
}

void Transaction::serialize(vl::json::Writer& out) const { vl::json::write_text(out, *this); }

vl::json::Status Transaction::write_sorted(vl::json::Writer& out) const { return vl::json::write_sorted(out, *this); }

std::string Transaction::to_json() const { return vl::json::text_of(*this); }

// Counts the compact text's length without building the string.
std::size_t Transaction::json_size() const { return vl::json::text_size(*this); }

vl::Result<Transaction, vl::JsonError> Transaction::deserialize(vl::json::Reader& reader) {
  return vl::json::read_fields<Transaction>(reader);
}

vl::Result<Transaction, vl::JsonError> Transaction::from_json(std::string_view text) {
  return vl::json::read_document<Transaction>(text, [](vl::json::Reader& r) { return Transaction::deserialize(r); });
}

}  // namespace velmora
