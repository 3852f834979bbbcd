// X25519 Diffie-Hellman (RFC 7748) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace vl::x25519 {

using PrivateKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair from the operating system's random source.
KeyPair generate();
PublicKey public_key(const PrivateKey& private_key);

struct DhError {
  std::string message;
};

// Fails when the peer's key is of small order (the shared secret would be all
// zeros), so a peer cannot force a known key on us.
Result<SharedSecret, DhError> diffie_hellman(const PrivateKey& ours, const PublicKey& theirs);

}  // namespace vl::x25519
