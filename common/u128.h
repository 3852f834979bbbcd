// Unsigned 128-bit amounts in decimal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

std::string u128_to_string(u128 value);

// Plain decimal digits only: no sign, no blanks, no empty text; nullopt when
// the value does not fit in 128 bits.
std::optional<u128> u128_from_string(std::string_view text);

inline u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

}  // namespace vl
