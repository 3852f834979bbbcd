// The texts of the JSON reader's shape errors. A value found where something
// else was expected is described as "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence" or "map".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl::json {

std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
inline constexpr std::string_view kFoundUnit = "unit value";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";

// Shortest text that reads back as the same double, never in exponent form,
// with ".0" added to whole numbers: 1e20 is "100000000000000000000.0".
std::string float_text(double value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `A` or `B`" / "..., expected one of `A`, `B`, `C`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

}  // namespace vl::json
