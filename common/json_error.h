// The error of the JSON reader and writer: a message and, for reading, the
// line and column where it was found (both from 1; 0 when there is none).
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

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
