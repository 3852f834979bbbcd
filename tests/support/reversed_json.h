// Writes a JSON value with every object's members in the reverse of their
// order in the value (nlohmann keeps them sorted): a sorted-keys writer must
// still give the value's own text, which is what the writer's test and the
// fuzz target check.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json/writer.h"

namespace vl::test {

inline void write_reversed(vl::json::Writer& out, const nlohmann::json& value) {
  if (value.is_object()) {
    out.begin_object();
    for (auto it = value.crbegin(); it != value.crend(); ++it) {
      out.key(it.key());
      write_reversed(out, it.value());
    }
    out.end_object();
  } else if (value.is_array()) {
    out.begin_array();
    for (const auto& element : value) write_reversed(out, element);
    out.end_array();
  } else {
    out.raw(value.dump());
  }
}

}  // namespace vl::test
