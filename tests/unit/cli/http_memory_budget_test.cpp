/*
 * Checks `parse_http_memory_budget` against a table of inputs. An unset value is accepted and
 * gives no budget. A bare byte count, or a number with a KiB, MiB or GiB suffix, gives a byte
 * count. Any other text fails with one fixed message that quotes the input: an empty string, a
 * space, a decimal MB suffix, a sign, a missing number, or a count or product that overflows
 * `size_t`.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_memory_budget.h"

namespace vl_node {
namespace {

TEST(HttpMemoryBudget, ReadsBytesOrBinaryUnits) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::optional<std::size_t> bytes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt},
      {"268435456", true, 268435456},
      {"256MiB", true, 256u << 20},
      {"64KiB", true, 64u << 10},
      {"2GiB", true, std::size_t{2} << 30},
      {"", false, std::nullopt},
      {"256 MiB", false, std::nullopt},
      {"256MB", false, std::nullopt},
      {"-1", false, std::nullopt},
      {"MiB", false, std::nullopt},
      {"99999999999999999999", false, std::nullopt},
      {"18446744073709551615GiB", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    // An unset row is passed as nullopt rather than as an empty view, so the parser can tell "not
    // given" apart from "given as empty", which fails.
    const auto parsed = parse_http_memory_budget(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, c.bytes);
    } else {
      // Every failing row has text set, so `*c.text` always holds a value here.
      EXPECT_EQ(parsed.error(),
                "VL_HTTP_MEMORY_BUDGET: \"" + *c.text + "\" is not a size (bytes, or a number with KiB, MiB or GiB)");
    }
  }
}

}  // namespace
}  // namespace vl_node
