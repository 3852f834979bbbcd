#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vl {

// The bytes of a text, for the interfaces that take raw bytes.
inline std::span<const std::uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vl
