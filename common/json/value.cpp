/*
 * Builds nlohmann values from byte strings, 128-bit amounts, a reader's input and a writer's
 * sorted text. read_value walks the input through read_into, which picks a reader call from the
 * peeked first character and recurses for array items and object members. value_of_sorted passes
 * on a failed write's error before it parses anything.
 */
#include "common/json/value.h"

#include <nlohmann/json.hpp>

namespace vl::json {

// Each byte becomes an unsigned integer from 0 to 255, and the reserve lets the pushes run without
// regrowth.
nlohmann::json bytes_value(std::span<const std::uint8_t> bytes) {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.push_back(static_cast<std::uint64_t>(b));
  return out;
}

Result<nlohmann::json, JsonError> u128_value(u128 value) {
  // For example, 2^64 fails here, while 2^64 - 1 converts exactly.
  if (value > UINT64_MAX) return Err(JsonError{"number out of range", 0, 0, JsonErrorCategory::Syntax, {}});
  return nlohmann::json(static_cast<std::uint64_t>(value));
}

namespace {

Status read_into(Reader& reader, nlohmann::json& out) {
  const std::optional<char> next = reader.peek();
  switch (next.value_or('\0')) {
    case 't':
    case 'f': {
      bool b = false;
      if (auto s = reader.read_bool(b); !s) return s;
      out = b;
      return {};
    }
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
      Number n;
      if (auto s = reader.read_number(n); !s) return s;
      switch (n.kind) {
        // Each number kind keeps its own nlohmann type, so 18446744073709551615 stays an exact
        // unsigned integer and is not rounded to a double.
        case Number::Kind::Unsigned: out = n.u; break;
        case Number::Kind::Negative: out = n.i; break;
        case Number::Kind::Float: out = n.f; break;
      }
      return {};
    }
    case '"': {
      std::string text;
      if (auto s = reader.read_string(text); !s) return s;
      out = std::move(text);
      return {};
    }
    case '[':
      out = nlohmann::json::array();
      return reader.read_seq([&](std::size_t) -> Status {
        // A null placeholder is pushed first and then filled in place, so nested containers are
        // built directly inside their parent.
        out.push_back(nlohmann::json());
        return read_into(reader, out.back());
      });
    case '{':
      out = nlohmann::json::object();
      // The member is filled through operator[], which replaces any earlier value under that key.
      return reader.read_map([&](std::string_view key) -> Status { return read_into(reader, out[std::string(key)]); });
    default:
      // null, and the errors for anything else: the end of the text or a
      // character that starts no value.
      out = nullptr;
      return reader.read_unit();
  }
}

}  // namespace

Result<nlohmann::json, JsonError> read_value(Reader& reader) {
  nlohmann::json out;
  if (auto s = read_into(reader, out); !s) return Err(std::move(s).error());
  return out;
}

Result<nlohmann::json, JsonError> value_of_sorted(Status written, const std::string& text) {
  if (!written) return Err(std::move(written).error());
  // Parsing happens only after the write succeeded, so the text parsed is the writer's complete
  // output.
  return nlohmann::json::parse(text);
}

}  // namespace vl::json
