/*
 * Turns a JSON value into its canonical text by walking it recursively into the project's writer
 * in sorted-key mode, with floating-point numbers rendered by shortest_double. Binary data or a
 * discarded entry anywhere in the value makes the walk return false at once, and canonical_json
 * then drops the partial text.
 */
#include "lineage/canonical_json.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/writer.h"

namespace velmora::lineage {
namespace {

bool append_value(vl::json::Writer& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out.null(); return true;
    case Type::boolean: out.boolean(value.get<bool>()); return true;
    case Type::number_integer: out.i64(value.get<std::int64_t>()); return true;
    case Type::number_unsigned: out.u64(value.get<std::uint64_t>()); return true;
    case Type::number_float: out.raw(shortest_double(value.get<double>())); return true;
    case Type::string: out.string(value.get_ref<const std::string&>()); return true;
    case Type::array:
      out.begin_array();
      for (const auto& element : value) {
        if (!append_value(out, element)) return false;
      }
      out.end_array();
      return true;
    case Type::object:
      // The writer puts the members in byte order of their keys, whatever
      // order the value keeps them in.
      out.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.key(it.key());
        if (!append_value(out, it.value())) return false;
      }
      out.end_object();
      return true;
    case Type::binary:
    case Type::discarded: return false;
  }
  return false;
}

}  // namespace

std::string shortest_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Scientific form of the shortest round-trip digits, e.g. "-1.2345e-07".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";  // cannot happen: the buffer fits any double
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  // from_chars accepts a leading '-' but not '+', so the plus in a form such as "e+02" is skipped
  // first.
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

  // value = digits × 10^k, and 10^(kk-1) <= |value| < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  // Whole numbers: 123.0 comes as "1.23e+02", giving digits "123", kk 3 and k 0, so the text is
  // "123.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Point inside the digits: 12.5 gives digits "125" and kk 2, so the text is "12", ".", "5".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Leading zeros: 0.00012 gives digits "12" and kk -3, so the text is "0.", three zeros, then
    // "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form: 1.5e-7 gives digits "15" and kk -6, so the text is "1.5e-7"; 1e16 gives kk 17
    // and the text "1e16".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::optional<std::string> canonical_json(const nlohmann::json& value) {
  std::string text;
  vl::json::Writer out(text, vl::json::KeyOrder::Sorted);
  if (!append_value(out, value)) return std::nullopt;
  return text;
}

}  // namespace velmora::lineage
