// Log lines as tests compare them: without the time stamp that starts each one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vl::test {

// "2026-01-02T03:04:05.123456Z" and the blank after it.
inline constexpr std::size_t kTimestampWidth = 28;

inline bool has_timestamp(std::string_view line) {
  static constexpr std::string_view kLayout = "0000-00-00T00:00:00.000000Z ";
  if (line.size() < kLayout.size()) return false;
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    const char c = line[i];
    if (kLayout[i] == '0' ? (c < '0' || c > '9') : c != kLayout[i]) return false;
  }
  return true;
}

// A line without a time stamp comes back whole, so a stray line shows up in
// the comparison instead of disappearing.
inline std::string without_timestamp(std::string_view line) {
  return std::string(has_timestamp(line) ? line.substr(kTimestampWidth) : line);
}

// Each line of `out` (the last one may lack its newline) without its stamp.
inline std::vector<std::string> lines_without_timestamp(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    lines.push_back(without_timestamp(out.substr(0, end)));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vl::test
