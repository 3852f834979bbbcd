// The compact JSON text writer: no white space, 128-bit amounts in full and
// byte strings as arrays of numbers. It appends straight to the caller's
// buffer; the texts it makes are stored and hashed, so their bytes never change.
//
// Object members come out in the order written, or, with KeyOrder::Sorted, in
// ascending byte order of their keys at every depth: the form of the answers
// (JSON-RPC results, the REST service's bodies) and of lineage's canonical
// text. A caller that already writes its members in that order pays one key
// comparison per member; any other order is put right when the object closes.
// Texts are written as their bytes: a caller answering with text that did not
// come through the reader (which refuses bad UTF-8) checks it with
// vl::utf8_valid first. Records described once (common/json/record.h) write
// their answer form with vl::json::write_sorted.
//
//   std::string body;
//   vl::json::Writer w(body, vl::json::KeyOrder::Sorted);
//   w.begin_object().key("message").string(text).key("error").string(code).end_object();
//   // {"error":"...","message":"..."}
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"

namespace vl::json {

enum class KeyOrder : std::uint8_t {
  AsWritten,
  // Ascending unsigned byte order of the unescaped keys; a repeated key keeps
  // the value written last.
  Sorted,
};

class Writer {
 public:
  explicit Writer(std::string& out, KeyOrder order = KeyOrder::AsWritten)
      : out_(out), sorted_(order == KeyOrder::Sorted) {}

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
  // One complete JSON value already in text form (a number the caller
  // formatted, a stored record), written as it stands.
  Writer& raw(std::string_view json);

  KeyOrder key_order() const { return sorted_ ? KeyOrder::Sorted : KeyOrder::AsWritten; }
  std::string& buffer() { return out_; }

 private:
  // Where a member of an open object starts in the buffer, and the length of
  // its key as written (quotes and escapes included).
  struct Member {
    std::size_t begin;
    std::size_t key_size;
  };
  // An open object in sorted mode: its first entry in members_, and whether
  // its keys came in ascending order so far.
  struct Frame {
    std::size_t first;
    bool in_order;
  };

  void before_value();
  void open_container();
  void sort_members(std::size_t first);

  std::string& out_;
  std::uint64_t has_items_ = 0;   // bit d: the container at depth d holds an item already
  std::vector<bool> deep_items_;  // the same from depth 64 on
  unsigned depth_ = 0;
  bool after_key_ = false;
  bool sorted_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
};

// A JSON string: quote, backslash and control characters escaped (\b \t \n \f
// \r, otherwise \u00xx in lower case); everything else, the solidus and all
// non-ASCII characters included, as its own bytes.
void append_escaped(std::string& out, std::string_view text);

// The lengths of what Writer::string, u64, u128 and bytes write, for a caller
// that needs a text's length without making it (common/json/record.h's text_size).
std::size_t escaped_size(std::string_view text);
std::size_t u64_size(std::uint64_t value);
std::size_t u128_size(vl::u128 value);
std::size_t bytes_size(std::span<const std::uint8_t> bytes);

}  // namespace vl::json
