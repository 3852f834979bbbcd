// The JSON value form of a described record (common/json/record.h): its
// answer text read back as a nlohmann value, for callers that want a tree.
// Callers include <nlohmann/json.hpp> to use the value.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json/record.h"
#include "common/json/value.h"

namespace vl::json {

template <typename T>
Result<nlohmann::json, JsonError> sorted_value(const T& record) {
  std::string text;
  Writer writer(text, KeyOrder::Sorted);
  return value_of_sorted(write_sorted(writer, record), text);
}

}  // namespace vl::json
