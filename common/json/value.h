// The JSON value form: nlohmann-json values, whose objects keep their keys in
// ascending byte order at every depth. Their integers hold at most 2^64 - 1.
// Callers that touch the values include the JSON library's full header themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json/reader.h"
#include "common/json_error.h"
#include "common/result.h"
#include "common/u128.h"

namespace vl::json {

nlohmann::json bytes_value(std::span<const std::uint8_t> bytes);

// An amount as a JSON integer; above 2^64 - 1 the error "number out of range"
// (without a position).
Result<nlohmann::json, JsonError> u128_value(u128 value);

// Any JSON value at the reader's position: integers as unsigned or signed
// 64-bit values, other numbers as doubles; a repeated object key keeps its last
// value.
Result<nlohmann::json, JsonError> read_value(Reader& reader);

// A record's answer text (its write_sorted) read back as a value, or the error
// that ended its writing.
Result<nlohmann::json, JsonError> value_of_sorted(Status written, const std::string& text);

}  // namespace vl::json
