// ChaCha20-Poly1305 AEAD (RFC 8439) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vl::chacha20poly1305 {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;

// Ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext);

// nullopt when the input is shorter than a tag or fails authentication.
std::optional<std::vector<std::uint8_t>> open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> ciphertext);

}  // namespace vl::chacha20poly1305
