// Whether 32 bytes decode as a compressed Edwards point of Ed25519. OpenSSL
// only decodes a key while verifying, and then a bad key and a bad signature
// give the same answer; the seal check must tell them apart.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::consensus {

// The y coordinate is taken modulo p, as verification does; a point of small
// order is still a point.
bool is_edwards_point(std::span<const std::uint8_t> encoded);

}  // namespace velmora::consensus
