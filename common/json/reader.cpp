// Scalars, numbers, strings and the error positions of the reader.
#include "common/json/reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "common/hex.h"
#include "common/json/messages.h"
#include "common/json/reader_codes.h"

namespace vl::json {

using detail::is_digit;

namespace {

// Powers of ten as correctly rounded doubles (what the literals 1e0 to 1e308
// give); the float of a number is formed with them so that the text in an
// error names the same value on every machine.
const std::array<double, 309>& pow10_table() {
  // Built once, on first use. strtod of each decimal literal gives the correctly rounded power, so
  // index i holds 10^i for i from 0 to 308, the largest power of ten a double can hold.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i)
      t[static_cast<std::size_t>(i)] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// True when value * 10 + digit would exceed max. For UINT64_MAX, max / 10 is 1844674407370955161
// and max % 10 is 5, so that value overflows with digit 6 but not with digit 5.
bool mul10_overflows(std::uint64_t value, std::uint64_t digit, std::uint64_t max) {
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The sum is taken in 64 bits and clamped to the int32 range, so an exponent built from billions
// of digits stops at INT32_MAX instead of wrapping.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t diff = static_cast<std::int64_t>(a) - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(diff, INT32_MIN, INT32_MAX));
}

// Encodes cp as one to four UTF-8 bytes, chosen by its range; U+00E9 takes the two-byte branch and
// gives 0xC3 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `s` (overlong forms, surrogates
// and code points above U+10FFFF refused), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t available) {
  const unsigned char c0 = s[0];
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  // Called only for bytes of 0x80 and above. Continuation bytes 0x80–0xBF and the overlong leads
  // 0xC0 and 0xC1 start no sequence.
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return available >= 2 && cont(s[1]) ? 2 : 0;
  if (c0 < 0xF0) {
    if (available < 3) return 0;
    // The second byte's range narrows for two leads. After 0xE0 it must be at least 0xA0, which
    // refuses overlong three-byte forms. After 0xED it must be at most 0x9F, which refuses
    // surrogates.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (c0 < 0xF5) {
    if (available < 4) return 0;
    // In the same way, 0xF0 needs at least 0x90, so there are no overlong four-byte forms, and
    // 0xF4 allows at most 0x8F, so nothing goes past U+10FFFF; leads from 0xF5 up fall to the
    // final return.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

// True when any of the eight bytes is a quote, a backslash, a control
// character or not ASCII (may also say true for a plain chunk, never false for
// a special one).
bool chunk_is_special(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  // memcpy loads the eight bytes whatever their alignment.
  std::memcpy(&w, p, 8);
  const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // A byte below 0x20 whose high bit is clear borrows in the subtraction and sets its high bit
  // here; bytes with the high bit already set are caught by w & highs.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // XOR with a repeated quote or backslash turns matching bytes into zero, which has_zero then
  // detects.
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

// The reader keeps only a pointer into the caller's text, so that text must outlive it. A depth
// limit of 0 is raised to 1.
Reader::Reader(std::string_view text, ReaderOptions options)
    : data_(reinterpret_cast<const unsigned char*>(text.data())),
      size_(text.size()),
      remaining_depth_(std::max<std::size_t>(options.depth_limit, 1)),
      track_path_(options.track_path) {}

// ---- positions and errors ----

int Reader::peek_token() {
  // Leaves pos_ on the first non-space byte and returns it as 0–255, or -1 at the end of input;
  // that byte is not consumed.
  while (pos_ < size_) {
    const unsigned char c = data_[pos_];
    if (!detail::is_space(c)) return c;
    ++pos_;
  }
  return -1;
}

std::optional<char> Reader::peek() {
  const int c = peek_token();
  if (c < 0) return std::nullopt;
  return static_cast<char>(c);
}

JsonError Reader::make_error(Code code, std::size_t offset) const {
  // Lines are counted only here, when an error is actually reported.
  const auto* begin = reinterpret_cast<const char*>(data_);
  const std::string_view before(begin, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(begin, begin + line_start, '\n'));
  JsonError e;
  e.message = std::string(detail::code_message(code));
  e.line = 1 + lines;
  e.column = offset - line_start;
  e.category = detail::code_category(code);
  if (track_path_) e.path = render_path();
  return e;
}

JsonError Reader::error(Code code) const { return make_error(code, pos_); }

// Points one past the current byte, clamped to the end of the text, i.e. just after a token that
// was peeked but not consumed.
JsonError Reader::peek_error(Code code) const { return make_error(code, std::min(size_, pos_ + 1)); }

// Sets no line or column; fix_position reads a line of 0 as having no position yet.
JsonError Reader::data_error(std::string message) const {
  JsonError e;
  e.message = std::move(message);
  e.category = JsonErrorCategory::Data;
  if (track_path_) e.path = render_path();
  return e;
}

// Shape errors are raised without a position and take the one where the
// reader stands once the value around them has been closed.
void Reader::fix_position(JsonError& e) const {
  if (e.line != 0) return;
  // Only the line and column of this error are kept; its code and message are discarded.
  JsonError located = make_error(Code::ExpectedSomeValue, pos_);
  e.line = located.line;
  e.column = located.column;
}

// Keys are joined by dots and indices go in brackets, so key a, index 2, key b render as a[2].b.
std::string Reader::render_path() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

JsonError Reader::peek_invalid_type(std::string_view expecting) {
  // At the end of input c is 0 and falls to the default branch.
  const int c = pos_ < size_ ? data_[pos_] : 0;
  JsonError e;
  switch (c) {
    case 'n':
      ++pos_;
      // Each scalar is consumed in full before the error is made, so the position lands after it.
      // A malformed literal such as "nul" reports its own syntax error instead.
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      e = data_error(invalid_type(kFoundUnit, expecting));
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      e = data_error(invalid_type(found_bool(true), expecting));
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      e = data_error(invalid_type(found_bool(false), expecting));
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // The number is parsed by the normal rules so that the message can quote it, e.g. "invalid
      // type: integer `-5`, expected a string".
      const bool positive = c != '-';
      if (!positive) ++pos_;
      Number n;
      if (auto s = parse_integer(positive, n); !s) return std::move(s).error();
      switch (n.kind) {
        case Number::Kind::Unsigned: e = data_error(invalid_type(found_unsigned(n.u), expecting)); break;
        case Number::Kind::Negative: e = data_error(invalid_type(found_signed(n.i), expecting)); break;
        case Number::Kind::Float: e = data_error(invalid_type(found_float(n.f), expecting)); break;
      }
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return std::move(s).error();
      e = data_error(invalid_type(found_string(*s), expecting));
      break;
    }
    // Containers are not consumed, so the position stays at the bracket.
    case '[': e = data_error(invalid_type(kFoundSequence, expecting)); break;
    case '{': e = data_error(invalid_type(kFoundMap, expecting)); break;
    default: return peek_error(Code::ExpectedSomeValue);
  }
  fix_position(e);
  return e;
}

Status Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    // Bytes are consumed as they are compared, so a mismatch is reported just after the wrong
    // byte.
    if (pos_ >= size_) return Err(error(Code::EofWhileParsingValue));
    const char c = static_cast<char>(data_[pos_++]);
    if (c != expected) return Err(error(Code::ExpectedSomeIdent));
  }
  return {};
}

// ---- numbers ----
// Integers stay exact while they fit 64 bits; past that, and for fractions and
// exponents, the value becomes a double (used only to describe it in errors).

Status Reader::parse_integer(bool positive, Number& out) {
  if (pos_ >= size_) return Err(error(Code::EofWhileParsingValue));
  const unsigned char c = data_[pos_++];
  // A leading zero must stand alone: "0" and "0.5" pass, "01" is an invalid number.
  if (c == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) return Err(peek_error(Code::InvalidNumber));
    return parse_number(positive, 0, out);
  }
  if (c < '1' || c > '9') return Err(error(Code::InvalidNumber));
  std::uint64_t significand = c - '0';
  while (pos_ < size_ && is_digit(data_[pos_])) {
    const std::uint64_t digit = data_[pos_] - '0';
    // Rather than overflow, the digits kept so far stay the significand and the rest only raise
    // the exponent: "18446744073709551616" keeps 1844674407370955161 with exponent 1.
    if (mul10_overflows(significand, digit, UINT64_MAX)) return parse_long_integer(positive, significand, out);
    ++pos_;
    significand = significand * 10 + digit;
  }
  return parse_number(positive, significand, out);
}

Status Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const int c = pos_ < size_ ? data_[pos_] : 0;
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  // Only a number with neither a fraction nor an exponent stays integral.
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = significand;
    return {};
  }
  // Negation is done in unsigned arithmetic and wraps into int64. 5 gives -5 and 2^63 gives
  // INT64_MIN, but 0 and any magnitude above 2^63 come out non-negative.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    // Minus zero and magnitudes beyond 2^63 are not integers of either kind.
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Negative;
    out.i = negated;
  }
  return {};
}

Status Reader::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  std::int32_t exponent = 0;
  for (;;) {
    const int c = pos_ < size_ ? data_[pos_] : 0;
    if (is_digit(c)) {
      ++pos_;
      // Each digit past the 64-bit significand adds one to the decimal exponent, so the value
      // keeps its magnitude.
      exponent = saturating_add(exponent, 1);
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

Status Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out) {
  ++pos_;  // '.'
  std::int32_t exponent_after = 0;
  while (pos_ < size_ && is_digit(data_[pos_])) {
    const std::uint64_t digit = data_[pos_] - '0';
    if (mul10_overflows(significand, digit, UINT64_MAX)) {
      return parse_decimal_overflow(positive, significand, saturating_add(exponent_before, exponent_after), out);
    }
    ++pos_;
    significand = significand * 10 + digit;
    // Each fraction digit lowers the exponent by one, so "12.34" gives significand 1234 and
    // exponent -2.
    exponent_after = saturating_sub(exponent_after, 1);
  }
  // A point needs at least one digit after it. "1." fails as end of input when nothing follows,
  // and as an invalid number otherwise.
  if (exponent_after == 0) {
    return Err(peek_error(pos_ < size_ ? Code::InvalidNumber : Code::EofWhileParsingValue));
  }
  const std::int32_t exponent = saturating_add(exponent_before, exponent_after);
  const int c = pos_ < size_ ? data_[pos_] : 0;
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

Status Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  // Further digits cannot change the double; they are passed over.
  while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  const int c = pos_ < size_ ? data_[pos_] : 0;
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

Status Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out) {
  ++pos_;  // 'e' or 'E'
  bool positive_exp = true;
  if (pos_ < size_ && data_[pos_] == '+') {
    ++pos_;
  } else if (pos_ < size_ && data_[pos_] == '-') {
    ++pos_;
    positive_exp = false;
  }
  if (pos_ >= size_) return Err(error(Code::EofWhileParsingValue));
  const unsigned char first = data_[pos_++];
  if (!is_digit(first)) return Err(error(Code::InvalidNumber));
  std::int32_t exp = first - '0';
  while (pos_ < size_ && is_digit(data_[pos_])) {
    const std::int32_t digit = data_[pos_++] - '0';
    // The limit is INT32_MAX: with exp at 214748364, digit 8 overflows and digit 7 does not.
    if (mul10_overflows(static_cast<std::uint64_t>(exp), static_cast<std::uint64_t>(digit), INT32_MAX)) {
      // An exponent beyond 32 bits: zero for a zero significand or a negative
      // exponent, otherwise out of range.
      if (significand != 0 && positive_exp) return Err(error(Code::NumberOutOfRange));
      while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
      out.kind = Number::Kind::Float;
      out.f = positive ? 0.0 : -0.0;
      return {};
    }
    exp = exp * 10 + digit;
  }
  const std::int32_t final_exp = positive_exp ? saturating_add(starting_exp, exp) : saturating_sub(starting_exp, exp);
  return f64_from_parts(positive, significand, final_exp, out);
}

Status Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  const auto& pow10 = pow10_table();
  auto f = static_cast<double>(significand);
  for (;;) {
    // The magnitude is taken in unsigned arithmetic, so INT32_MIN negates without overflow.
    const std::uint32_t magnitude =
        exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        // The product can reach infinity, e.g. for 2e308, which is reported as out of range;
        // dividing at worst gives 0.
        if (std::isinf(f)) return Err(error(Code::NumberOutOfRange));
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Past 10^308, a zero significand stays zero and a positive exponent is out of range. A
    // negative one is brought down 308 at a time: 1e-400 is divided by 1e308 and then by 1e92,
    // which underflows to 0.
    if (f == 0.0) break;
    if (exponent >= 0) return Err(error(Code::NumberOutOfRange));
    f /= 1e308;
    exponent += 308;
  }
  out.kind = Number::Kind::Float;
  out.f = positive ? f : -f;
  return {};
}

// Checks the same number grammar as the parse functions without building a value. A minus sign is
// not consumed here and counts as an invalid number.
Status Reader::ignore_integer() {
  const int c = pos_ < size_ ? data_[pos_++] : 0;
  if (c == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) return Err(peek_error(Code::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  } else {
    return Err(error(Code::InvalidNumber));
  }
  const int next = pos_ < size_ ? data_[pos_] : 0;
  if (next == '.') return ignore_decimal();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_decimal() {
  ++pos_;
  bool any_digit = false;
  while (pos_ < size_ && is_digit(data_[pos_])) {
    ++pos_;
    any_digit = true;
  }
  if (!any_digit) return Err(peek_error(Code::InvalidNumber));
  const int next = pos_ < size_ ? data_[pos_] : 0;
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_exponent() {
  ++pos_;
  if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
  const int c = pos_ < size_ ? data_[pos_++] : 0;
  if (!is_digit(c)) return Err(error(Code::InvalidNumber));
  while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  return {};
}

// Accepts any JSON number. Anything else becomes a type error that names what was found.
Status Reader::read_number(Number& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c == '-') {
    ++pos_;
    return parse_integer(false, out);
  }
  if (is_digit(c)) return parse_integer(true, out);
  return Err(peek_invalid_type("a number"));
}

// Inlined by force: this sits on the reader's hottest path, and a call here
// costs a block read several per cent.
[[gnu::always_inline]] inline Status Reader::read_integer(Number& n, std::string_view expecting) {
  // A fraction or exponent is left to parse_integer, which makes it a Float; the callers reject
  // that afterwards.
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '-' && !is_digit(c)) return Err(peek_invalid_type(expecting));
  if (c == '-') ++pos_;
  return parse_integer(c != '-', n);
}

// A negative or too large integer is an invalid value; a fraction or exponent
// is of the wrong type.
JsonError Reader::integer_error(const Number& n, std::string_view expecting) const {
  JsonError e;
  // Reading u8 from 300 gives "invalid value: integer `300`, expected u8", and from 1.5 gives
  // "invalid type: floating point `1.5`, expected u8".
  switch (n.kind) {
    case Number::Kind::Unsigned: e = data_error(invalid_value(found_unsigned(n.u), expecting)); break;
    case Number::Kind::Negative: e = data_error(invalid_value(found_signed(n.i), expecting)); break;
    case Number::Kind::Float: e = data_error(invalid_type(found_float(n.f), expecting)); break;
  }
  fix_position(e);
  return e;
}

Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  Number n;
  VL_TRY(read_integer(n, expecting));
  // Only Unsigned passes, so a Float fails even when its value is in range, e.g. "0.0" or "-0".
  if (n.kind == Number::Kind::Unsigned && n.u <= max) {
    out = n.u;
    return {};
  }
  return Err(integer_error(n, expecting));
}

Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting) {
  Number n;
  VL_TRY(read_integer(n, expecting));
  // Non-negative input arrives as Unsigned and negative input as Negative, and each is checked
  // against its own bound.
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return {};
  }
  if (n.kind == Number::Kind::Negative && n.i >= min) {
    out = n.i;
    return {};
  }
  return Err(integer_error(n, expecting));
}

namespace {

// Reads an integer that must fit `T`, named `expecting` in the error otherwise.
template <typename T>
Status read_narrow(Reader& reader, T& out, std::string_view expecting) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  // Wide is int64 for signed T and uint64 otherwise. The bounds of T are passed down, so the cast
  // below never truncates.
  Wide v = 0;
  if constexpr (std::is_signed_v<T>) {
    VL_TRY(reader.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting));
  } else {
    VL_TRY(reader.read_unsigned(v, std::numeric_limits<T>::max(), expecting));
  }
  out = static_cast<T>(v);
  return {};
}

}  // namespace

Status Reader::read_usize(std::size_t& out) { return read_narrow(*this, out, "usize"); }
Status Reader::read_u32(std::uint32_t& out) { return read_narrow(*this, out, "u32"); }
Status Reader::read_u16(std::uint16_t& out) { return read_narrow(*this, out, "u16"); }
Status Reader::read_u8(std::uint8_t& out) { return read_narrow(*this, out, "u8"); }
Status Reader::read_i32(std::int32_t& out) { return read_narrow(*this, out, "i32"); }

// Every number kind is accepted, and integers are converted to double, rounding those beyond 2^53.
Status Reader::read_f64(double& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '-' && !is_digit(c)) return Err(peek_invalid_type("f64"));
  Number n;
  if (c == '-') ++pos_;
  VL_TRY(parse_integer(c != '-', n));
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return {};
}

Status Reader::read_u128(u128& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  // A minus sign is reported as out of range at once, without reading the number.
  if (c == '-') return Err(peek_error(Code::NumberOutOfRange));
  const unsigned char first = data_[pos_++];
  u128 value = first - '0';
  bool overflow = false;
  if (first == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) return Err(peek_error(Code::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (pos_ < size_ && is_digit(data_[pos_])) {
      const auto digit = static_cast<u128>(data_[pos_++] - '0');
      // value > (max - digit) / 10 holds exactly when value * 10 + digit would exceed the maximum.
      // After that the loop keeps consuming digits, so the error is reported after the whole
      // number.
      if (value > (kU128Max - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
  } else {
    return Err(error(Code::InvalidNumber));
  }
  if (overflow) return Err(error(Code::NumberOutOfRange));
  out = value;
  return {};
}

Status Reader::read_bool(bool& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c == 't') {
    ++pos_;
    VL_TRY(parse_ident("rue"));
    out = true;
    return {};
  }
  if (c == 'f') {
    ++pos_;
    VL_TRY(parse_ident("alse"));
    out = false;
    return {};
  }
  return Err(peek_invalid_type("a boolean"));
}

Status Reader::read_unit() {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return Err(peek_invalid_type("unit"));
}

Result<bool, JsonError> Reader::read_null() {
  // When the next token does not start with n, only leading whitespace is consumed, and the caller
  // can read a different value there.
  if (peek_token() != 'n') return false;
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return Err(std::move(s).error());
  return true;
}

Status Reader::read_string(std::string& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '"') return Err(peek_invalid_type("a string"));
  ++pos_;
  auto text = parse_str();
  if (!text) return Err(std::move(text).error());
  out.assign(*text);
  return {};
}

Status Reader::end() {
  // Called after the top-level value: anything left over except whitespace is an error.
  if (peek_token() >= 0) return Err(peek_error(Code::TrailingCharacters));
  return {};
}

// ---- strings ----

// Reads the rest of a string whose opening quote is consumed. Without escapes
// the text is a view of the input; with them it lives in scratch_ until the
// next string is read. Bad UTF-8 is reported once the string has closed.
Result<std::string_view, JsonError> Reader::parse_str() {
  scratch_.clear();
  bool copied = false;
  bool bad_utf8 = false;
  std::size_t start = pos_;
  for (;;) {
    // Fast path: eight plain ASCII bytes are skipped at once; otherwise bytes are taken one at a
    // time.
    if (pos_ + 8 <= size_ && !chunk_is_special(data_ + pos_)) {
      pos_ += 8;
      continue;
    }
    if (pos_ >= size_) return Err(error(Code::EofWhileParsingString));
    const unsigned char c = data_[pos_];
    // A bad UTF-8 byte is skipped on its own and only recorded, so scanning goes on to the closing
    // quote and the error is reported after it.
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(data_ + pos_, size_ - pos_);
      if (n == 0) {
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++pos_;
      continue;
    }
    if (c == '"') {
      std::string_view text;
      // Without escapes the text is a view of the input and no copy is made; after an escape, the
      // run still pending is appended to scratch_ first.
      if (!copied) {
        text = std::string_view(reinterpret_cast<const char*>(data_ + start), pos_ - start);
      } else {
        scratch_.append(reinterpret_cast<const char*>(data_ + start), pos_ - start);
        text = scratch_;
      }
      ++pos_;
      if (bad_utf8) return Err(error(Code::InvalidUnicodeCodePoint));
      return text;
    }
    if (c == '\\') {
      // The run before the backslash is copied, parse_escape then appends the decoded character,
      // and a new run starts after the escape.
      scratch_.append(reinterpret_cast<const char*>(data_ + start), pos_ - start);
      copied = true;
      ++pos_;
      VL_TRY(parse_escape());
      start = pos_;
      continue;
    }
    // Any other byte is a raw control character below 0x20.
    ++pos_;
    return Err(error(Code::ControlCharacterWhileParsingString));
  }
}

Status Reader::parse_escape() {
  if (pos_ >= size_) return Err(error(Code::EofWhileParsingString));
  const unsigned char c = data_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': return parse_unicode_escape();
    default: return Err(error(Code::InvalidEscape));
  }
}

Status Reader::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four bytes left, the position is moved to the end so that the error is
  // reported there.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return Err(error(Code::EofWhileParsingString));
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    // Each digit is consumed before it is checked, so a bad digit is reported just after it.
    const int v = vl::hex_digit_value(static_cast<char>(data_[pos_++]));
    if (v < 0) return Err(error(Code::InvalidEscape));
    value = (value << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(value);
  return {};
}

// Text must be valid Unicode: surrogates are accepted only as a leading and
// trailing pair.
Status Reader::parse_unicode_escape() {
  std::uint16_t lead = 0;
  VL_TRY(decode_hex_escape(lead));
  // A trailing surrogate cannot come first.
  if (lead >= 0xDC00 && lead <= 0xDFFF) return Err(error(Code::LoneLeadingSurrogateInHexEscape));
  // Code units outside the surrogate range are encoded directly.
  if (lead < 0xD800 || lead > 0xDBFF) {
    push_utf8(scratch_, lead);
    return {};
  }
  // A leading surrogate must be followed at once by another backslash-u escape.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ >= size_) return Err(error(Code::EofWhileParsingString));
    if (data_[pos_++] != static_cast<unsigned char>(expected)) return Err(error(Code::UnexpectedEndOfHexEscape));
  }
  std::uint16_t trail = 0;
  VL_TRY(decode_hex_escape(trail));
  if (trail < 0xDC00 || trail > 0xDFFF) return Err(error(Code::LoneLeadingSurrogateInHexEscape));
  // Joins the pair: D83D with DE00 gives ((0x3D << 10) | 0x200) + 0x10000, which is U+1F600.
  push_utf8(scratch_, ((static_cast<std::uint32_t>(lead - 0xD800) << 10) | (trail - 0xDC00u)) + 0x10000u);
  return {};
}

// A skipped string is checked for its form only: escapes and control
// characters, not the UTF-8 of its bytes.
Status Reader::ignore_str() {
  for (;;) {
    if (pos_ + 8 <= size_ && !chunk_is_special(data_ + pos_)) {
      pos_ += 8;
      continue;
    }
    if (pos_ >= size_) return Err(error(Code::EofWhileParsingString));
    const unsigned char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      VL_TRY(ignore_escape());
      continue;
    }
    // Bytes from 0x80 up pass here one at a time, unchecked.
    if (c < 0x20) return Err(error(Code::ControlCharacterWhileParsingString));
    ++pos_;
  }
}

Status Reader::ignore_escape() {
  if (pos_ >= size_) return Err(error(Code::EofWhileParsingString));
  const unsigned char c = data_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    // The four hex digits are checked, but surrogate pairing is not.
    case 'u': {
      std::uint16_t ignored = 0;
      return decode_hex_escape(ignored);
    }
    default: return Err(error(Code::InvalidEscape));
  }
}

}  // namespace vl::json
