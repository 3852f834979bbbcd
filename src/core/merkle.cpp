/*
 * Computes a Merkle root by decoding the hex leaves to bytes and hashing pairs level by level
 * until one node remains.
 */
#include "core/merkle.h"

#include <vector>

#include "common/hex.h"
#include "common/sha256.h"

namespace velmora {

std::string compute_merkle_root(std::span<const std::string> leaves) {
  if (leaves.empty()) return std::string(64, '0');
  // A single leaf is returned as given, neither decoded nor hashed, so even a malformed one passes
  // through unchanged.
  if (leaves.size() == 1) return leaves.front();

  std::vector<std::vector<std::uint8_t>> level;
  level.reserve(leaves.size());
  for (const std::string& leaf : leaves) {
    auto bytes = vl::hex_decode(leaf);
    // A decoded leaf keeps its own length: a leaf of 2 bytes is joined as 2 bytes.
    level.push_back(bytes ? std::move(*bytes) : std::vector<std::uint8_t>(32, 0));
  }
  // Nodes are joined as they are: no prefix byte, no length, whatever their size.
  while (level.size() > 1) {
    std::vector<std::vector<std::uint8_t>> next;
    // Each level halves, rounding up. Five nodes become 3, then 2, then 1, and the third pair of
    // the first level is the last node hashed with itself.
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const auto& left = level[i];
      const auto& right = i + 1 < level.size() ? level[i + 1] : level[i];
      vl::Sha256 sha;
      sha.update(left).update(right);
      const vl::Sha256Digest digest = sha.finish();
      next.emplace_back(digest.begin(), digest.end());
    }
    level = std::move(next);
  }
  return vl::hex_encode(level.front());
}

}  // namespace velmora
