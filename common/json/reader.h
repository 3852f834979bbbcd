// The typed, streaming JSON reader. Callers pull the values they expect straight
// from the text: there is no document tree, so every error carries the line and
// column where the reader stood.
//
// Records are read from an object (members in any order, members of other names
// skipped, duplicates refused) or from an array of their fields in order.
// Every array and object counts towards the nesting limit, those inside skipped
// values included; a caller that reads a record inside its own message shares
// one reader, so the message's levels count too.
//
// After an error the reader is spent: callers return the error and stop.
//
//   constexpr std::string_view kFields[] = {"origin_id", "height"};
//   constexpr RecordShape kShape{"struct ChainHeight", "struct ChainHeight with 2 elements", kFields};
//   Status s = reader.read_record(kShape, [&](std::size_t field) {
//     return field == 0 ? reader.read_string(out.origin_id) : reader.read_u64(out.height);
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/json_error.h"
#include "common/result.h"
#include "common/u128.h"

namespace vl::json {

using Status = Result<void, JsonError>;

namespace detail {
enum class Code : std::uint8_t;  // the malformed-text errors, defined with the reader's sources
}  // namespace detail

struct ReaderOptions {
  // The level of nesting that fails: 128 lets a document hold 127 levels of
  // arrays and objects ("recursion limit exceeded" at the 128th).
  std::size_t depth_limit = 128;
  // Record the path of the field being read (recipients[1].percentage) in errors.
  bool track_path = false;
};

// How a record looks in JSON. `expecting` names it in type errors ("struct
// Block"), `length_expecting` in errors of a short array form ("struct Block
// with 12 elements").
struct RecordShape {
  std::string_view expecting;
  std::string_view length_expecting;
  std::span<const std::string_view> fields;  // at most 64
  std::uint64_t optional_fields = 0;         // bit i: field i may be left out of the object form
};

// An enumeration value is either its bare variant name ("Success") or an object
// with the variant name as its single member ({"Failure":{...}}).
enum class VariantForm : std::uint8_t { Bare, Tagged };

// A number as the reader classifies it: non-negative integers that fit 64 bits,
// negative integers that fit 64 bits, and every other number as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Scalars. Each skips white space and reads one value. An integer type
  // accepts integers in its range only: a negative integer is an invalid value,
  // a fraction, an exponent, minus zero or a larger magnitude an invalid type.
  Status read_u64(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }
  Status read_usize(std::size_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u16(std::uint16_t& out);
  Status read_u8(std::uint8_t& out);
  Status read_i64(std::int64_t& out) { return read_signed(out, INT64_MIN, INT64_MAX, "i64"); }
  Status read_i32(std::int32_t& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting);
  Status read_f64(double& out);
  Status read_number(Number& out);
  // A plain run of decimal digits up to 2^128 - 1: no sign, fraction, exponent
  // or leading zero.
  Status read_u128(u128& out);
  Status read_bool(bool& out);
  Status read_string(std::string& out);
  Status read_unit();
  // For optional values: consumes a null and gives true; otherwise consumes
  // nothing and gives false, and the caller reads the value.
  Result<bool, JsonError> read_null();

  // An array, `element` reading each element at the reader's position.
  Status read_seq(FunctionRef<Status(std::size_t index)> element, std::string_view expecting = "a sequence");
  Status read_bytes(std::vector<std::uint8_t>& out);  // an array of integers 0 to 255
  Status read_strings(std::vector<std::string>& out);
  // An object of any keys; `value` reads the value of each (a repeated key is
  // passed again: the caller decides whether the last one wins).
  Status read_map(FunctionRef<Status(std::string_view key)> value, std::string_view expecting = "a map");

  // A record in object or array form; `field` reads field `index`.
  Status read_record(const RecordShape& shape, FunctionRef<Status(std::size_t index)> field);

  // An enumeration: finds the variant, then `content` reads what the form
  // carries through unit_variant, newtype_variant or struct_variant.
  Status read_enum(std::span<const std::string_view> variants,
                   FunctionRef<Status(std::size_t variant, VariantForm form)> content);
  Status unit_variant(VariantForm form);
  Status newtype_variant(VariantForm form, FunctionRef<Status()> content);
  Status struct_variant(VariantForm form, const RecordShape& shape, FunctionRef<Status(std::size_t index)> field);

  // Reads any well-formed value and drops it.
  Status skip_value();
  // Reads any well-formed value and gives its text as it stands in the
  // document, without the white space around it: for members passed on
  // untouched (an id echoed back, parameters read later).
  Result<std::string_view, JsonError> read_raw();
  // A shape error of the caller's own, placed where the reader stands.
  JsonError error_here(std::string message) const;
  // The next byte after white space, not consumed; nullopt at the end.
  std::optional<char> peek();
  // Only white space may follow ("trailing characters").
  Status end();

 private:
  using Code = detail::Code;
  class PathScope;
  struct Segment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };

  int peek_token();
  JsonError make_error(Code code, std::size_t offset) const;
  JsonError error(Code code) const;
  JsonError peek_error(Code code) const;
  JsonError data_error(std::string message) const;
  // Reads an integer token; anything else is a type error naming `expecting`.
  Status read_integer(Number& n, std::string_view expecting);
  JsonError integer_error(const Number& n, std::string_view expecting) const;
  void fix_position(JsonError& error) const;
  std::string render_path() const;
  JsonError peek_invalid_type(std::string_view expecting);

  Status parse_ident(std::string_view rest);
  Status parse_integer(bool positive, Number& out);
  Status parse_number(bool positive, std::uint64_t significand, Number& out);
  Status parse_long_integer(bool positive, std::uint64_t significand, Number& out);
  Status parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out);
  Status parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  Status parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out);
  Status f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();

  Result<std::string_view, JsonError> parse_str();
  Status parse_escape();
  Status parse_unicode_escape();
  Status decode_hex_escape(std::uint16_t& out);
  Status ignore_str();
  Status ignore_escape();

  Status enter();
  void leave() { ++remaining_depth_; }
  Status next_item(char close, Code missing_comma, Code eof, bool& first, bool& has);
  Status next_element(bool& first, bool& has);
  Status next_key(bool& first, bool& has, std::string_view& key);
  Status parse_object_colon();
  Status finish_seq(Status visited);
  Status finish_map(Status visited);
  Status visit_record_map(const RecordShape& shape, FunctionRef<Status(std::size_t)> field);
  Status visit_record_seq(const RecordShape& shape, FunctionRef<Status(std::size_t)> field);
  Status read_variant(std::span<const std::string_view> variants, std::size_t& out);

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_;
  bool track_path_;
  std::string scratch_;
  std::vector<unsigned char> frames_;
  std::vector<Segment> path_;
};

// An optional value: null leaves `out` empty; anything else is read into it by `read`.
template <typename T, typename F>
Status read_optional(Reader& reader, std::optional<T>& out, F&& read) {
  auto is_null = reader.read_null();
  if (!is_null) return Err(std::move(is_null).error());
  if (*is_null) {
    out.reset();
    return {};
  }
  return read(out.emplace());
}

// Reads one whole document: `read` reads the value, then only white space may follow.
template <typename T, typename F>
Result<T, JsonError> read_document(std::string_view text, F&& read, ReaderOptions options = {}) {
  Reader reader(text, options);
  Result<T, JsonError> value = read(reader);
  if (!value) return value;
  if (Status end = reader.end(); !end) return Err(std::move(end).error());
  return value;
}

}  // namespace vl::json
