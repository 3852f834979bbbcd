// The operating system's random source.
#pragma once

#include <cstdint>
#include <span>

namespace vl {

// Fills `out` from the kernel's random source. Only a broken kernel makes this
// fail, and nothing sound can go on then, so it aborts instead of returning.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace vl
