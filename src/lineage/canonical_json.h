// The one JSON text of a child's attributes that its hash covers: compact,
// object members in ascending byte order of their keys (the sorted mode of the
// project's JSON writer, so strings are escaped as in every stored record), and
// numbers in their shortest round-trip form. Any change to this text changes
// every child hash: the tests pin it byte for byte.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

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
