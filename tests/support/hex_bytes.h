/*
 * Turns hex text or plain characters into byte vectors and fixed-size arrays for tests.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace vl::test {

inline std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const auto v = unhex(text);
  std::array<std::uint8_t, N> out{};
  // If the decoded length is not N, the array stays all zero; for example, 3 decoded bytes for N =
  // 4 give four zero bytes.
  if (v.size() == N) std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace vl::test
