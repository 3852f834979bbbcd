// The compact JSON text writer: no white space, members in the order written,
// 128-bit amounts in full and byte strings as arrays of numbers. It appends
// straight to the caller's buffer; the texts it makes are stored and hashed, so
// their bytes never change.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"

namespace vl::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next object member.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& u128(vl::u128 value);
  Writer& string(std::string_view text);
  Writer& bytes(std::span<const std::uint8_t> bytes);
  Writer& strings(std::span<const std::string> texts);

  std::string& buffer() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::uint64_t has_items_ = 0;  // bit d: the container at depth d holds an item already
  unsigned depth_ = 0;
  bool after_key_ = false;
};

// A JSON string: quote, backslash and control characters escaped (\b \t \n \f
// \r, otherwise \u00xx in lower case); everything else, the solidus and all
// non-ASCII characters included, as its own bytes.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vl::json
