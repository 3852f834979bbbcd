// The two verifiers behind ed25519::verify, each on its own, so that tests can
// show where they disagree and benchmarks can weigh them.
#pragma once

#include <span>

#include "common/ed25519.h"

namespace vl::ed25519 {

// Stricter than RFC 8032: refuses small-order and non-canonical keys and
// small-order R, but never accepts what verify_openssl refuses.
bool verify_libsodium(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

// Exactly RFC 8032's set of accepted signatures.
bool verify_openssl(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

}  // namespace vl::ed25519
