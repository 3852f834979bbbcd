// The parent-signature check shared by tenants and children.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::lineage {

// False for a key that is not 32 bytes or not a curve point, a signature that
// is not 64 bytes (an unsigned record), or a signature that does not verify.
bool verify_parent_signature_over(std::span<const std::uint8_t> parent_public_key,
                                  std::span<const std::uint8_t> signature, std::string_view message);

}  // namespace velmora::lineage
