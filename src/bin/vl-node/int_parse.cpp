#include "int_parse.h"

#include <limits>

namespace vl_node::args {
namespace {

// Digits are read left to right and the first fault found wins, so a
// too-long number followed by junk reports the overflow, not the junk.
template <typename Int>
vl::Result<Int, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return vl::Err(std::string(kEmptyNumber));
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return vl::Err(std::string(kInvalidDigit));
    if (text[0] == '-') {
      if constexpr (!std::numeric_limits<Int>::is_signed) return vl::Err(std::string(kInvalidDigit));
      negative = true;
    }
    text.remove_prefix(1);
  }
  Int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return vl::Err(std::string(kInvalidDigit));
    const Int digit = static_cast<Int>(c - '0');
    Int next = 0;
    const bool overflow =
        negative ? (__builtin_mul_overflow(value, Int{10}, &next) || __builtin_sub_overflow(next, digit, &next))
                 : (__builtin_mul_overflow(value, Int{10}, &next) || __builtin_add_overflow(next, digit, &next));
    if (overflow) return vl::Err(std::string(negative ? kTooSmall : kTooLarge));
    value = next;
  }
  return value;
}

}  // namespace

vl::Result<std::int64_t, std::string> parse_i64(std::string_view text) { return parse_decimal<std::int64_t>(text); }

vl::Result<std::uint64_t, std::string> parse_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

}  // namespace vl_node::args
