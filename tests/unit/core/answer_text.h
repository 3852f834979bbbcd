// A record's answer form as text. The writer keeps members in the order the
// record writes them, so a test of this text checks the record's own order.
#pragma once

#include <string>

#include "common/json/writer.h"

namespace velmora::test {

template <typename Record>
std::string answer_text(const Record& record) {
  std::string text;
  vl::json::Writer writer(text);
  if (auto written = record.write_sorted(writer); !written) return "error: " + written.error().to_string();
  return text;
}

}  // namespace velmora::test
