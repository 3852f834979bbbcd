/*
 * Feeds registries and 64-bit numbers into a running SHA-256, with no lengths or separators
 * between entries.
 */
#include "lineage/key_map.h"

#include <array>

namespace velmora::lineage {

void hash_key_map(vl::Sha256& sha, const KeyMap& entries) {
  for (const auto& [hash, key] : entries) {
    sha.update(hash);
    sha.update(key);
  }
}

void hash_u64_be(vl::Sha256& sha, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  // Fills from the last byte back: 0x0102 becomes six zero bytes, then 01, then 02.
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  sha.update(bytes);
}

}  // namespace velmora::lineage
