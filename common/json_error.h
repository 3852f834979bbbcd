// The error of the JSON reader and writer: a message and, for reading, the
// line and column where it was found (both from 1; 0 when there is none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl {

// Callers answer differently for text that is not JSON and for JSON of the
// wrong shape (an HTTP service's 400 and 422, say).
enum class JsonErrorCategory : std::uint8_t {
  Syntax,  // not well-formed JSON, or a number the reader cannot hold
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the expected record
};

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  JsonErrorCategory category = JsonErrorCategory::Data;
  // Where in the document the error stands, as recipients[1].percentage; only
  // filled when the reader records paths, and empty for the document itself.
  std::string path;

  // "expected value at line 1 column 1"; without a position the message alone.
  std::string to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  // Error("expected value", line: 1, column: 1)
  std::string debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
  }
};

}  // namespace vl
