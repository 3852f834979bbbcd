// The one JSON text of a child's attributes that its hash covers: compact,
// object members in ascending byte order of their keys, and numbers in their
// shortest round-trip form. Kept apart from general JSON writing because any
// change to this text changes every child hash.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::lineage {

// Nullopt for a value that has no JSON text (binary data, or a "discarded"
// value from a failed parse).
std::optional<std::string> canonical_json(const nlohmann::json& value);

// The shortest decimal text that reads back to `value`, with ".0" on whole
// numbers: plain notation for magnitudes from 1e-5 up to below 1e16, exponent
// notation ("1e16", "1.5e-7") outside it. Non-finite values have no JSON
// number and are written as null.
std::string shortest_double(double value);

}  // namespace velmora::lineage
