/*
 * Turns the budget variable's text into a byte count: a leading decimal number, then an optional
 * binary unit suffix, then a check that the scaling does not overflow size_t.
 */
#include "http_memory_budget.h"

#include <charconv>
#include <limits>

namespace vl_node {

vl::Result<std::optional<std::size_t>, std::string> parse_http_memory_budget(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::size_t>();
  const std::string_view text = *value;
  const auto invalid = [&] {
    return vl::Err(std::string(kMemoryBudgetVariable) + ": \"" + std::string(text) +
                   "\" is not a size (bytes, or a number with KiB, MiB or GiB)");
  };
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars skips no blanks and takes no sign for an unsigned type, so " 5", "-1" or a bare
  // "KiB" fail here.
  if (ec != std::errc() || end == text.data()) return invalid();
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::size_t scale = 1;
  if (unit == "KiB") {
    scale = std::size_t{1} << 10;
  } else if (unit == "MiB") {
    scale = std::size_t{1} << 20;
  } else if (unit == "GiB") {
    scale = std::size_t{1} << 30;
  } else if (!unit.empty()) {
    return invalid();
  }
  // This is checked before multiplying. For example, "3MiB" gives 3 × 1048576 = 3145728, while a
  // number whose product would wrap fails instead.
  if (number > std::numeric_limits<std::size_t>::max() / scale) return invalid();
  return std::optional<std::size_t>(number * scale);
}

}  // namespace vl_node
