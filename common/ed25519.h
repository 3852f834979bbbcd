// Ed25519 keys, signatures and the ordinary RFC 8032 verification: S must be
// below the group order; keys and points of small order are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vl::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class SigningKey {
 public:
  // A fresh key from the operating system's random source.
  static SigningKey generate();
  static SigningKey from_seed(const Seed& seed);
  // Every copy wipes its secret bytes when it goes away.
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_key_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey(const Seed& seed, const PublicKey& pub) : seed_(seed), public_key_(pub) {}
  Seed seed_;
  PublicKey public_key_;
};

// False for a key that is no curve point, a non-canonical S, or a wrong signature.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

}  // namespace vl::ed25519
