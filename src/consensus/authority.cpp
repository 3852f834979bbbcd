/*
 * Keeps the proof-of-authority validator set and checks block seals against it. add_validator
 * keeps validators_ sorted with each key once, and validator_info_ holds each key's details.
 * is_valid_proposer filters the sorted list down to active entries to pick the proposer of a slot.
 * verify_seal first asks is_valid_proposer, then decodes the key, signature and hash and runs
 * Ed25519 verification, reporting the first failure as a SealError.
 */
#include "consensus/authority.h"

#include <algorithm>
#include <optional>

#include "common/ed25519.h"
#include "common/hex.h"
#include "consensus/ed25519_point.h"
#include "core/block.h"

namespace velmora::consensus {

// Each enumerator has its case; the final return is reached only for a value outside the
// enumeration and gives an empty view.
std::string_view seal_error_text(SealError error) {
  switch (error) {
    case SealError::WrongProposer: return "Block was not proposed by the expected validator for this slot";
    case SealError::NoSignature: return "Block has no signature seal";
    case SealError::BadValidatorKeyHex: return "Invalid validator public key hex";
    case SealError::BadValidatorKey: return "Failed to parse validator public key";
    case SealError::BadSignatureFormat: return "Invalid signature format";
    case SealError::BadHashHex: return "Invalid block hash hex";
    case SealError::BadSignature: return "Block seal signature verification failed";
  }
  return {};
}

void PoAConsensus::add_validator(ValidatorInfo info) {
  std::string key = info.public_key_hex;
  // Adding a known key again replaces its info but keeps its single place in validators_, so no
  // sort is needed.
  const bool known = validator_info_.contains(key);
  if (!known) validators_.push_back(key);
  validator_info_.insert_or_assign(std::move(key), std::move(info));
  // std::string compares bytes as unsigned chars, so this is byte order.
  if (!known) std::sort(validators_.begin(), validators_.end());
}

bool PoAConsensus::is_valid_proposer(std::string_view validator, std::uint64_t block_index) const {
  // The active list is rebuilt on every call from pointers into validators_, so a change to any
  // validator's active flag takes effect at once.
  std::vector<const std::string*> active;
  active.reserve(validators_.size());
  for (const std::string& key : validators_) {
    const auto it = validator_info_.find(key);
    if (it != validator_info_.end() && it->second.active) active.push_back(&key);
  }
  if (active.empty()) return false;
  // With active keys "aa", "bb" and "cc", index 4 gives 4 % 3 = 1, so "bb". Turning a validator
  // inactive shifts every later slot.
  return *active[block_index % active.size()] == validator;
}

vl::Result<void, SealError> PoAConsensus::verify_seal(const Block& block) const {
  // The slot is checked before anything else, so a block from the wrong proposer is refused even
  // when its signature is missing or bad.
  if (!is_valid_proposer(block.validator, block.index)) {
    return vl::Err(SealError::WrongProposer);
  }
  if (!block.signature) return vl::Err(SealError::NoSignature);
  auto key_bytes = vl::hex_decode(block.validator);
  if (!key_bytes) return vl::Err(SealError::BadValidatorKeyHex);
  // A key that is not a curve point gets its own error here, rather than failing later as
  // BadSignature.
  if (key_bytes->size() != 32 || !is_edwards_point(*key_bytes)) {
    return vl::Err(SealError::BadValidatorKey);
  }
  if (block.signature->size() != 64) return vl::Err(SealError::BadSignatureFormat);
  // The signed message is the bytes that the hash text decodes to, not the text itself.
  auto message = vl::hex_decode(block.hash);
  if (!message) return vl::Err(SealError::BadHashHex);
  vl::ed25519::PublicKey key{};
  // Both copies fit exactly, because the sizes were checked as 32 and 64 above.
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  vl::ed25519::Signature sig{};
  std::copy(block.signature->begin(), block.signature->end(), sig.begin());
  if (!vl::ed25519::verify(key, *message, sig)) {
    return vl::Err(SealError::BadSignature);
  }
  return {};
}

}  // namespace velmora::consensus
