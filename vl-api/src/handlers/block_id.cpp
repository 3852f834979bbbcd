#include "handlers/block_id.h"

#include <charconv>

namespace vl_api {

std::uint64_t parse_block_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars would take a leading "-" and stop early on other characters.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return 0;
  return value;
}

}  // namespace vl_api
