/*
 * Turns parse failures into readable text for the JSON reader. The found_ functions describe the
 * offending value by its kind and literal. invalid_type, invalid_value and invalid_length set such
 * a description beside what was expected, while missing_field, duplicate_field and unknown_variant
 * name keys and variant tags. float_text gives every floating point description a positional form,
 * so no error text shows an exponent.
 */
#include "common/json/messages.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl::json {

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_float(double value) { return fmt::format("floating point `{}`", float_text(value)); }
std::string found_string(std::string_view value) { return "string " + debug_quote(value); }

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form ("1.8446744073709552e+19");
  // they are then laid out positionally, padding with zeros as needed.
  char buf[64];
  // Scientific form without a precision yields the shortest digits that read back as the same
  // double; for 123.45 that is "1.2345e+02", so the mantissa is "1.2345" and the exponent 2.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi accepts the explicit sign, so "+02" gives 2 and "-02" gives -2.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const auto count = static_cast<int>(digits.size());
  // With exponent 2 and the five digits "12345", the point falls after three digits, giving
  // "123.45"; for 1e20 the single digit is followed by twenty zeros.
  if (exponent >= 0) {
    if (exponent + 1 >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else {
    // For 0.015 ("1.5e-02") one zero goes between the point and the digits "15", giving "0.015".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  // Whole numbers such as "100" get ".0" so that they still read as floating point.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  // Zero, one and two variants each get their own wording, and three or more are listed comma
  // separated.
  switch (variants.size()) {
    case 0: out += "there are no variants"; return out;
    case 1: out += fmt::format("expected `{}`", variants[0]); return out;
    case 2: out += fmt::format("expected `{}` or `{}`", variants[0], variants[1]); return out;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
      return out;
  }
}

}  // namespace vl::json
