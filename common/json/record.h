// A record's JSON forms from one description of its fields. A record type
// describes itself once, naming its fields in declaration order (at global
// scope; it specialises Fields<T>):
//
//   VL_JSON_RECORD(velmora::Account, "Account", VL_FIELD(address), VL_FIELD(balance), VL_FIELD(nonce));
//
// and the description drives three things:
// - write_text: the compact text, members in declaration order (stored, hashed);
// - write_sorted: the answer form, members in byte order of their names, and
//   128-bit numbers only up to 2^64 - 1 ("number out of range" above);
// - read_fields: the typed reader, object or array form, with "struct Account"
//   and "struct Account with 3 elements" as the texts of its errors, and every
//   std::optional field allowed to be left out of the object form.
//
// Each field's type has a Codec; a field whose JSON differs from its C++ type's
// (a count read as "usize") names its own codec: VL_FIELD_AS(tx_index, UsizeCodec).
// A codec has
//   static void write(Writer&, const T&);
//   static Status read(Reader&, T&);
// and, for text_size, static std::size_t size(const T&): the length write makes.
// and, when its answer form differs from its text, static Status write_sorted(Writer&, const T&).
//
// The description belongs in the record's own source file, next to the
// functions that use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_error.h"
#include "common/result.h"
#include "common/u128.h"

namespace vl::json {

template <typename T>
struct Fields;  // specialised per record

template <typename T>
struct Codec;  // specialised per field type; records use RecordCodec

template <typename Record, typename Member, typename C>
struct Field {
  using codec = C;
  std::string_view name;
  Member Record::*member;
};

template <typename C = void, typename Record, typename Member>
constexpr auto field(std::string_view name, Member Record::*member) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<Member>, C>;
  return Field<Record, Member, Chosen>{name, member};
}

// The description of `Type`, named `Name` in the reader's errors; the fields
// are VL_FIELD and VL_FIELD_AS entries.
#define VL_JSON_RECORD(Type, Name, ...)                   \
  template <>                                             \
  struct vl::json::Fields<Type> {                         \
    using Record = Type;                                  \
    static constexpr std::string_view name = Name;        \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  }
// A field whose JSON name is its member's name, with its type's codec or `Codec`.
#define VL_FIELD(member) ::vl::json::field(#member, &Record::member)
#define VL_FIELD_AS(member, Codec) ::vl::json::field<Codec>(#member, &Record::member)

namespace detail {

template <typename C, typename T>
Status write_sorted_with(Writer& out, const T& value) {
  if constexpr (requires { C::write_sorted(out, value); }) {
    return C::write_sorted(out, value);
  } else {
    C::write(out, value);
    return {};
  }
}

template <typename T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(Fields<T>::list)>>;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// A short text built at compile time, for the reader's error texts.
struct ShortText {
  char data[96]{};
  std::size_t size = 0;
  constexpr void append(std::string_view text) {
    for (const char c : text) data[size++] = c;
  }
  constexpr void append_number(std::size_t n) {
    char digits[20]{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) data[size++] = digits[--count];
  }
  constexpr std::string_view view() const { return {data, size}; }
};

template <typename T>
struct Shape {
  static constexpr std::size_t count = kFieldCount<T>;
  static_assert(count > 0 && count <= 64, "a record has 1 to 64 fields");
  static_assert(Fields<T>::name.size() < 48, "the record's name fits the error texts");

  static constexpr std::array<std::string_view, count> names = [] {
    std::array<std::string_view, count> out{};
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((out[i++] = f.name), ...);
        },
        Fields<T>::list);
    return out;
  }();

  static constexpr std::uint64_t optional_fields = [] {
    std::uint64_t bits = 0;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((bits |= std::uint64_t{is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*f.member)>>::value}
                    << i++),
           ...);
        },
        Fields<T>::list);
    return bits;
  }();

  static constexpr ShortText expecting = [] {
    ShortText text;
    text.append("struct ");
    text.append(Fields<T>::name);
    return text;
  }();

  static constexpr ShortText length_expecting = [] {
    ShortText text = expecting;
    text.append(" with ");
    text.append_number(count);
    text.append(count == 1 ? " element" : " elements");
    return text;
  }();

  // Field indices in ascending byte order of the names: the answer form's order.
  static constexpr std::array<std::size_t, count> sorted = [] {
    std::array<std::size_t, count> order{};
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = i; j > 0 && names[order[j]] < names[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    }
    return order;
  }();

  static constexpr RecordShape shape{expecting.view(), length_expecting.view(), names, optional_fields};
};

template <typename T, std::size_t I>
constexpr const auto& field_at() {
  return std::get<I>(Fields<T>::list);
}

template <typename T, std::size_t I>
using codec_at = typename std::remove_cvref_t<decltype(std::get<I>(Fields<T>::list))>::codec;

template <typename T, std::size_t... I>
Status read_field(Reader& reader, T& out, std::size_t index, std::index_sequence<I...>) {
  Status status;
  // One comparison per field until the match: the compiler makes a jump of it.
  (void)((index == I ? (status = codec_at<T, I>::read(reader, out.*field_at<T, I>().member), true) : false) || ...);
  return status;
}

}  // namespace detail

// The compact text of a described record, members in declaration order.
template <typename T>
void write_text(Writer& out, const T& record) {
  out.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((out.key(f.name), std::remove_cvref_t<decltype(f)>::codec::write(out, record.*f.member)), ...);
      },
      Fields<T>::list);
  out.end_object();
}

// The answer form of a described record: members in byte order of their names,
// nested records likewise. Fails only where a field's answer form has no value
// (a 128-bit number above 2^64 - 1); the buffer then holds a partial text.
template <typename T>
Status write_sorted(Writer& out, const T& record) {
  using S = detail::Shape<T>;
  out.begin_object();
  Status status;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (void)(([&] {
             constexpr std::size_t i = S::sorted[K];
             out.key(S::names[i]);
             status = detail::write_sorted_with<detail::codec_at<T, i>>(out, record.*detail::field_at<T, i>().member);
             return status.ok();
           }()) &&
           ...);
  }
  (std::make_index_sequence<S::count>{});
  if (!status) return status;
  out.end_object();
  return {};
}

// Reads a described record in object or array form into `out`.
template <typename T>
Status read_fields(Reader& reader, T& out) {
  return reader.read_record(detail::Shape<T>::shape, [&](std::size_t index) {
    return detail::read_field(reader, out, index, std::make_index_sequence<detail::kFieldCount<T>>{});
  });
}

template <typename T>
Result<T, JsonError> read_fields(Reader& reader) {
  T record;
  if (Status status = read_fields(reader, record); !status) return Err(std::move(status).error());
  return record;
}

// The length of write_text's text, found without writing it. Every field's
// codec has a static size(const T&) giving the length its write makes.
template <typename T>
std::size_t text_size(const T& record) {
  // The braces and a comma between each two members; each member is its key, a colon and its value.
  std::size_t size = 2 + detail::kFieldCount<T> - 1;
  std::apply(
      [&](const auto&... f) {
        ((size += escaped_size(f.name) + 1 + std::remove_cvref_t<decltype(f)>::codec::size(record.*f.member)), ...);
      },
      Fields<T>::list);
  return size;
}

// The compact text of a described record as a string of its own.
template <typename T>
std::string text_of(const T& record) {
  std::string text;
  Writer writer(text);
  write_text(writer, record);
  return text;
}

// ---- codecs of the field types ----

// A nested described record.
template <typename T>
struct RecordCodec {
  static void write(Writer& out, const T& value) { write_text(out, value); }
  static std::size_t size(const T& value) { return text_size(value); }
  static Status write_sorted(Writer& out, const T& value) { return vl::json::write_sorted(out, value); }
  static Status read(Reader& reader, T& value) { return read_fields(reader, value); }
};

template <typename T>
struct Codec : RecordCodec<T> {};

template <>
struct Codec<std::string> {
  static void write(Writer& out, const std::string& value) { out.string(value); }
  static std::size_t size(const std::string& value) { return escaped_size(value); }
  static Status read(Reader& reader, std::string& value) { return reader.read_string(value); }
};

template <>
struct Codec<std::uint64_t> {
  static void write(Writer& out, std::uint64_t value) { out.u64(value); }
  static std::size_t size(std::uint64_t value) { return u64_size(value); }
  static Status read(Reader& reader, std::uint64_t& value) { return reader.read_u64(value); }
};

// A machine-word count: the same number, named "usize" in the reader's errors.
struct UsizeCodec {
  static void write(Writer& out, std::size_t value) { out.u64(value); }
  static std::size_t size(std::size_t value) { return u64_size(value); }
  static Status read(Reader& reader, std::size_t& value) { return reader.read_usize(value); }
};

template <>
struct Codec<u128> {
  static void write(Writer& out, u128 value) { out.u128(value); }
  static std::size_t size(u128 value) { return u128_size(value); }
  static Status write_sorted(Writer& out, u128 value) {
    if (value > UINT64_MAX) return Err(JsonError{"number out of range", 0, 0, JsonErrorCategory::Syntax, {}});
    out.u64(static_cast<std::uint64_t>(value));
    return {};
  }
  static Status read(Reader& reader, u128& value) { return reader.read_u128(value); }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static void write(Writer& out, const std::vector<std::uint8_t>& value) { out.bytes(value); }
  static std::size_t size(const std::vector<std::uint8_t>& value) { return bytes_size(value); }
  static Status read(Reader& reader, std::vector<std::uint8_t>& value) { return reader.read_bytes(value); }
};

template <>
struct Codec<std::vector<std::string>> {
  static void write(Writer& out, const std::vector<std::string>& value) { out.strings(value); }
  static std::size_t size(const std::vector<std::string>& value) {
    std::size_t size = value.empty() ? 2 : value.size() + 1;
    for (const std::string& text : value) size += escaped_size(text);
    return size;
  }
  static Status read(Reader& reader, std::vector<std::string>& value) { return reader.read_strings(value); }
};

// A list of anything else with a codec of its own.
template <typename T>
struct Codec<std::vector<T>> {
  static void write(Writer& out, const std::vector<T>& value) {
    out.begin_array();
    for (const T& item : value) Codec<T>::write(out, item);
    out.end_array();
  }
  static std::size_t size(const std::vector<T>& value) {
    std::size_t size = value.empty() ? 2 : value.size() + 1;
    for (const T& item : value) size += Codec<T>::size(item);
    return size;
  }
  static Status write_sorted(Writer& out, const std::vector<T>& value) {
    out.begin_array();
    for (const T& item : value) {
      if (Status status = detail::write_sorted_with<Codec<T>>(out, item); !status) return status;
    }
    out.end_array();
    return {};
  }
  static Status read(Reader& reader, std::vector<T>& value) {
    value.clear();
    return reader.read_seq([&](std::size_t) { return Codec<T>::read(reader, value.emplace_back()); });
  }
};

// Absent is null; a present value is written and read by its own codec.
template <typename T>
struct Codec<std::optional<T>> {
  static void write(Writer& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.null();
    }
  }
  static std::size_t size(const std::optional<T>& value) { return value ? Codec<T>::size(*value) : 4; }
  static Status write_sorted(Writer& out, const std::optional<T>& value) {
    if (!value) {
      out.null();
      return {};
    }
    return detail::write_sorted_with<Codec<T>>(out, *value);
  }
  static Status read(Reader& reader, std::optional<T>& value) {
    return read_optional(reader, value, [&](T& present) { return Codec<T>::read(reader, present); });
  }
};

}  // namespace vl::json
