// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vl {

using HmacSha256Tag = std::array<std::uint8_t, 32>;

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-Extract then HKDF-Expand; `length` is at most 255 * 32 bytes.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

}  // namespace vl
