// The JSON value form of a described record (common/json/record.h): its
// answer text read back as a nlohmann value, for callers that want a tree.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/json/record.h"

namespace vl::json {

template <typename T>
Result<nlohmann::json, JsonError> sorted_value(const T& record) {
  std::string text;
  Writer writer(text, KeyOrder::Sorted);
  if (Status status = write_sorted(writer, record); !status) return Err(std::move(status).error());
  return nlohmann::json::parse(text);
}

}  // namespace vl::json
