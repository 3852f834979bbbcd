// Arrays, objects, records, enumerations and skipped values.
#include <cassert>
#include <string>

#include "common/json/messages.h"
#include "common/json/reader.h"
#include "common/json/reader_codes.h"

namespace vl::json {

using detail::is_digit;

// Names the member or element being read while paths are recorded.
class Reader::PathScope {
 public:
  // A segment is pushed only while paths are recorded, and the destructor pops under the same
  // test. An early return through VL_TRY therefore still removes the segment. The key is copied,
  // so it may come from text that is overwritten later.
  PathScope(Reader& reader, std::string_view key) : reader_(reader) {
    if (reader_.track_path_) reader_.path_.push_back(Segment{std::string(key), 0, false});
  }
  PathScope(Reader& reader, std::size_t index) : reader_(reader) {
    if (reader_.track_path_) reader_.path_.push_back(Segment{{}, index, true});
  }
  ~PathScope() {
    if (reader_.track_path_) reader_.path_.pop_back();
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Reader& reader_;
};

// Called with the reader on the opening bracket, before it is consumed.
Status Reader::enter() {
  // The counter drops before the test. With depth_limit 128, the first bracket leaves 127 and the
  // 128th leaves 0 and fails. Callers run this before consuming the bracket, so peek_error places
  // the error on the bracket.
  if (--remaining_depth_ == 0) return Err(peek_error(Code::RecursionLimitExceeded));
  return {};
}

// Steps over the comma between two items of an array or object. `has` turns
// false at the closing bracket; a comma right before it is a trailing comma.
// Inlined by force: this sits on the reader's hottest path, and a call here
// costs a block read several per cent.
[[gnu::always_inline]] inline Status Reader::next_item(char close, Code missing_comma, Code eof, bool& first,
                                                       bool& has) {
  // With `]` as close: "[1 2]" gives missing_comma at the 2, "[1,]" gives a trailing comma, and
  // "[1," at the end gives EofWhileParsingValue. On the first item a comma is not consumed; it is
  // left for the element's reader to refuse. `has` is true only when a byte stands at pos_.
  int c = peek_token();
  if (c == close) {
    has = false;
    return {};
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek_token();
  } else if (c >= 0) {
    if (!first) return Err(peek_error(missing_comma));
    first = false;
  } else {
    return Err(peek_error(eof));
  }
  if (c == close) return Err(peek_error(Code::TrailingComma));
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  has = true;
  return {};
}

Status Reader::next_element(bool& first, bool& has) {
  return next_item(']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList, first, has);
}

Status Reader::next_key(bool& first, bool& has, std::string_view& key) {
  // The item found must start with a string, and `has` is cleared on any other key so that no
  // caller reads a value for it. `key` may view scratch_, so it must be copied before another
  // string is read.
  VL_TRY(next_item('}', Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject, first, has));
  if (!has) return {};
  if (peek_token() != '"') {
    has = false;
    return Err(peek_error(Code::KeyMustBeAString));
  }
  ++pos_;
  auto text = parse_str();
  if (!text) return Err(std::move(text).error());
  key = *text;
  return {};
}

Status Reader::parse_object_colon() {
  const int c = peek_token();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return Err(peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon));
}

// The closing bracket is looked for even after a failed element: a shape
// error without a position takes the one found past it.
Status Reader::finish_seq(Status visited) {
  // If visited already failed, its error is returned, with a comma stepped over if one stands
  // here. A success without `]` comes from a record's array form. For two fields, "[1,2,3]"
  // consumes the comma, sees the 3 and gives trailing characters. "[1,2,]" gives a trailing comma,
  // and "[1,2" at the end gives EofWhileParsingList.
  const int c = peek_token();
  if (c == ']') {
    ++pos_;
    return visited;
  }
  Code code = c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters;
  if (c == ',') {
    ++pos_;
    if (peek_token() == ']') code = Code::TrailingComma;
  }
  if (!visited) return visited;
  return Err(peek_error(code));
}

// visit_record_map reports a missing field only after seeing the closing brace. That error
// therefore comes back with the brace consumed, and the caller's fix_position sees the reader past
// the object.
Status Reader::finish_map(Status visited) {
  const int c = peek_token();
  if (c == '}') {
    ++pos_;
    return visited;
  }
  if (!visited) return visited;
  if (c == ',') return Err(peek_error(Code::TrailingComma));
  return Err(peek_error(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters));
}

// leave runs whether or not an element failed, and before finish_seq. Each element is read under a
// path segment of its index. An element reader that consumes nothing leaves its value for
// next_element, which then reports a missing comma there.
Status Reader::read_seq(FunctionRef<Status(std::size_t)> element, std::string_view expecting) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '[') return Err(peek_invalid_type(expecting));
  VL_TRY(enter());
  ++pos_;
  const auto visit = [&]() -> Status {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      VL_TRY(next_element(first, has));
      if (!has) return {};
      const PathScope scope(*this, i);
      VL_TRY(element(i));
    }
  };
  Status visited = visit();
  leave();
  Status result = finish_seq(std::move(visited));
  if (!result) fix_position(result.error());
  return result;
}

// Byte strings (signatures, payloads) are the bulk of a record's numbers, so
// plain elements of one to three digits are taken directly; anything else goes
// through read_u8 and its errors.
Status Reader::read_bytes(std::vector<std::uint8_t>& out) {
  // out is cleared first, so after a failure it holds the bytes before the failing element. Only
  // the slow path pushes a path segment.
  out.clear();
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '[') return Err(peek_invalid_type("a sequence"));
  VL_TRY(enter());
  ++pos_;
  // At most three digits are taken. "255," is taken; "256" exceeds 255; "01" has a leading zero;
  // "1000" meets a fourth digit; "1.5" and "1e2" go on as numbers; "-1" has no digit. Refused text
  // stays unread for read_u8. data_[pos_] is in range because next_element saw a byte there.
  const auto plain_byte = [&](std::uint8_t& byte) {
    std::size_t p = pos_;
    unsigned value = 0;
    while (p < size_ && p - pos_ < 3 && is_digit(data_[p])) value = value * 10 + (data_[p++] - '0');
    if (p == pos_ || value > 255 || (data_[pos_] == '0' && p - pos_ > 1)) return false;
    if (p < size_) {
      const unsigned char next = data_[p];
      if (is_digit(next) || next == '.' || next == 'e' || next == 'E') return false;
    }
    byte = static_cast<std::uint8_t>(value);
    pos_ = p;
    return true;
  };
  const auto visit = [&]() -> Status {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      VL_TRY(next_element(first, has));
      if (!has) return {};
      std::uint8_t byte = 0;
      if (!plain_byte(byte)) {
        const PathScope scope(*this, i);
        VL_TRY(read_u8(byte));
      }
      out.push_back(byte);
    }
  };
  Status visited = visit();
  leave();
  Status result = finish_seq(std::move(visited));
  if (!result) fix_position(result.error());
  return result;
}

// Each entry is appended before its string is read, so a failed element leaves an entry of its own
// in out.
Status Reader::read_strings(std::vector<std::string>& out) {
  out.clear();
  return read_seq([&](std::size_t) -> Status { return read_string(out.emplace_back()); });
}

// Each value is read under a path segment named by the copied key.
Status Reader::read_map(FunctionRef<Status(std::string_view)> value, std::string_view expecting) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '{') return Err(peek_invalid_type(expecting));
  VL_TRY(enter());
  ++pos_;
  const auto visit = [&]() -> Status {
    bool first = true;
    std::string key;
    for (;;) {
      bool has = false;
      std::string_view key_text;
      VL_TRY(next_key(first, has, key_text));
      if (!has) return {};
      key.assign(key_text);  // the key's text lives in scratch_, which values reuse
      VL_TRY(parse_object_colon());
      const PathScope scope(*this, key);
      VL_TRY(value(key));
    }
  };
  Status visited = visit();
  leave();
  Status result = finish_map(std::move(visited));
  if (!result) fix_position(result.error());
  return result;
}

// `{` takes the object form and `[` the array form, and each counts one nesting level. Any other
// value is a type error naming shape.expecting.
Status Reader::read_record(const RecordShape& shape, FunctionRef<Status(std::size_t)> field) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  Status result;
  if (c == '{') {
    VL_TRY(enter());
    ++pos_;
    Status visited = visit_record_map(shape, field);
    leave();
    result = finish_map(std::move(visited));
  } else if (c == '[') {
    VL_TRY(enter());
    ++pos_;
    Status visited = visit_record_seq(shape, field);
    leave();
    result = finish_seq(std::move(visited));
  } else {
    return Err(peek_invalid_type(shape.expecting));
  }
  if (!result) fix_position(result.error());
  return result;
}

// `seen` holds bit i once field i is read, and the assert keeps every shift under 64. An unknown
// key's value is skipped, and its arrays and objects are still counted against the nesting limit.
// For fields {origin_id, height} with no optional bits, {"height":5} leaves seen at binary 10, so
// origin_id is reported missing.
Status Reader::visit_record_map(const RecordShape& shape, FunctionRef<Status(std::size_t)> field) {
  assert(shape.fields.size() <= 64);
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    bool has = false;
    std::string_view key;
    VL_TRY(next_key(first, has, key));
    if (!has) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index] != key) ++index;
    if (index == shape.fields.size()) {
      VL_TRY(parse_object_colon());
      VL_TRY(skip_value());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // A repeat is refused whatever the first value was, null included.
    if (seen & bit) return Err(data_error(duplicate_field(shape.fields[index])));
    seen |= bit;
    VL_TRY(parse_object_colon());
    const PathScope scope(*this, shape.fields[index]);
    VL_TRY(field(index));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!(seen & bit) && !(shape.optional_fields & bit)) return Err(data_error(missing_field(shape.fields[i])));
  }
  return {};
}

// Exactly one element is read per field, and optional fields may not be left out here. For two
// fields, ["a"] meets the bracket at i = 1 and gives invalid_length(1, ...). Extra elements are
// left for finish_seq.
Status Reader::visit_record_seq(const RecordShape& shape, FunctionRef<Status(std::size_t)> field) {
  bool first = true;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    bool has = false;
    VL_TRY(next_element(first, has));
    if (!has) return Err(data_error(invalid_length(i, shape.length_expecting)));
    const PathScope scope(*this, i);
    VL_TRY(field(i));
  }
  return {};
}

// Returns the index of the first name equal to the string; with no variants, every name is
// unknown. The unknown-variant error is placed at the reader, past the name.
Status Reader::read_variant(std::span<const std::string_view> variants, std::size_t& out) {
  const int c = peek_token();
  if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
  if (c != '"') return Err(peek_invalid_type("variant identifier"));
  ++pos_;
  auto name = parse_str();
  if (!name) return Err(std::move(name).error());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *name) {
      out = i;
      return {};
    }
  }
  JsonError e = data_error(unknown_variant(*name, variants));
  fix_position(e);
  return Err(std::move(e));
}

// Errors of the variant's content keep no position of their own here: they
// take the one of the record around the enumeration.
Status Reader::read_enum(std::span<const std::string_view> variants,
                         FunctionRef<Status(std::size_t, VariantForm)> content) {
  // In the tagged form, the braces take one nesting level and the variant name is the key. content
  // then reads the member's value, and leave runs before the closing brace is looked for. A second
  // member, as in {"A":1,"B":2}, meets a comma and gives ExpectedSomeValue. In the bare form, only
  // the name is read before content.
  const int c = peek_token();
  if (c == '{') {
    VL_TRY(enter());
    ++pos_;
    std::size_t variant = 0;
    VL_TRY(read_variant(variants, variant));
    VL_TRY(parse_object_colon());
    {
      const PathScope scope(*this, variants[variant]);
      VL_TRY(content(variant, VariantForm::Tagged));
    }
    leave();
    const int close = peek_token();
    if (close == '}') {
      ++pos_;
      return {};
    }
    return Err(error(close < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue));
  }
  if (c == '"') {
    std::size_t variant = 0;
    VL_TRY(read_variant(variants, variant));
    const PathScope scope(*this, variants[variant]);
    return content(variant, VariantForm::Bare);
  }
  return Err(peek_error(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue));
}

// A bare name is the whole value. A tagged unit variant's member value is whatever read_unit
// accepts.
Status Reader::unit_variant(VariantForm form) {
  if (form == VariantForm::Bare) return {};
  return read_unit();
}

// A bare name is refused as a type error that names a unit variant as found.
Status Reader::newtype_variant(VariantForm form, FunctionRef<Status()> content) {
  if (form == VariantForm::Bare) return Err(data_error(invalid_type(kFoundUnitVariant, "newtype variant")));
  return content();
}

// The record takes its own nesting level on top of the one the enumeration's braces took.
Status Reader::struct_variant(VariantForm form, const RecordShape& shape, FunctionRef<Status(std::size_t)> field) {
  if (form == VariantForm::Bare) return Err(data_error(invalid_type(kFoundUnitVariant, "struct variant")));
  return read_record(shape, field);
}

// Iterative, so that a deep skipped value costs no stack; each array and
// object in it still counts against the nesting limit.
Status Reader::skip_value() {
  // frames_ holds the brackets outside the current one, and enclosing holds the current one while
  // its members are read. Closing a bracket with frames_ empty ends the value. A comma is accepted
  // only after a member, so "[]" closes at once, while "[,]" and "[1,]" fail at the next value
  // with ExpectedSomeValue. In an object frame, each member's key and colon are read before its
  // value.
  frames_.clear();
  int enclosing = 0;  // the open array or object whose member is read next
  for (;;) {
    int c = peek_token();
    if (c < 0) return Err(peek_error(Code::EofWhileParsingValue));
    int opened = 0;
    switch (c) {
      case 'n':
        ++pos_;
        VL_TRY(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        VL_TRY(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        VL_TRY(parse_ident("alse"));
        break;
      case '-':
        ++pos_;
        VL_TRY(ignore_integer());
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': VL_TRY(ignore_integer()); break;
      case '"':
        ++pos_;
        VL_TRY(ignore_str());
        break;
      case '[':
      case '{':
        VL_TRY(enter());
        if (enclosing != 0) frames_.push_back(static_cast<unsigned char>(enclosing));
        enclosing = 0;
        ++pos_;
        opened = c;
        break;
      default: return Err(peek_error(Code::ExpectedSomeValue));
    }
    bool accept_comma = false;
    int frame = 0;
    if (opened != 0) {
      frame = opened;
    } else if (enclosing != 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames_.empty()) {
      accept_comma = true;
      frame = frames_.back();
      frames_.pop_back();
    } else {
      return {};
    }
    for (;;) {
      c = peek_token();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        leave();
        if (frames_.empty()) return {};
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return Err(peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
      if (accept_comma) {
        return Err(peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
      }
      break;
    }
    if (frame == '{') {
      c = peek_token();
      if (c != '"') return Err(peek_error(c < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString));
      ++pos_;
      VL_TRY(ignore_str());
      VL_TRY(parse_object_colon());
    }
    enclosing = frame;
  }
}

// peek_token skips leading white space first, so start is the value's first byte. The view points
// into the document text and lasts as long as that text.
Result<std::string_view, JsonError> Reader::read_raw() {
  peek_token();
  const std::size_t start = pos_;
  VL_TRY(skip_value());
  return std::string_view(reinterpret_cast<const char*>(data_) + start, pos_ - start);
}

// data_error builds the shape error, and fix_position then places it where the reader stands.
JsonError Reader::error_here(std::string message) const {
  JsonError e = data_error(std::move(message));
  fix_position(e);
  return e;
}

}  // namespace vl::json
