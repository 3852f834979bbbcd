/*
 * Checks a parent's Ed25519 signature over a text message by copying the key and signature into
 * the fixed-size types the verifier takes.
 */
#include "lineage/parent_signature.h"

#include <algorithm>

#include "common/ed25519.h"

namespace velmora::lineage {

bool verify_parent_signature_over(std::span<const std::uint8_t> parent_public_key,
                                  std::span<const std::uint8_t> signature, std::string_view message) {
  vl::ed25519::PublicKey key{};
  vl::ed25519::Signature sig{};
  // Both sizes are checked before the copies, which write into fixed-size arrays and must not run
  // past them.
  if (parent_public_key.size() != key.size()) return false;
  if (signature.size() != sig.size()) return false;
  std::copy(parent_public_key.begin(), parent_public_key.end(), key.begin());
  std::copy(signature.begin(), signature.end(), sig.begin());
  // A key that is no curve point fails inside the verification.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  return vl::ed25519::verify(key, std::span(bytes, message.size()), sig);
}

}  // namespace velmora::lineage
