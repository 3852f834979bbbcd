// The Merkle root over an ordered list of hash texts (transaction hashes,
// receipt hashes). Pure; malformed leaves are absorbed, never reported.
#pragma once

#include <span>
#include <string>

namespace velmora {

// No leaves: 64 characters "0". One leaf: the leaf itself, unchanged. More:
// each leaf hex-decoded (a leaf that is not even-length hexadecimal becomes 32
// zero bytes), then pairs hashed level by level as SHA-256(left || right), an
// odd last node paired with itself; the root in lowercase hexadecimal.
std::string compute_merkle_root(std::span<const std::string> leaves);

}  // namespace velmora
