// Decimal integer parsing with the reasons that usage errors show: an
// optional sign ("+", or "-" where the type is signed), then ASCII digits
// only; no blanks, no other bases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl_node::args {

inline constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";

vl::Result<std::int64_t, std::string> parse_i64(std::string_view text);
vl::Result<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace vl_node::args
