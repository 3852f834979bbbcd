// The memory budget of the node's HTTP server, from the environment: the
// command line is fixed, so this one setting comes from VL_HTTP_MEMORY_BUDGET.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl_node {

inline constexpr const char* kMemoryBudgetVariable = "VL_HTTP_MEMORY_BUDGET";

// Reads the variable's value: decimal bytes, or a number followed by "KiB",
// "MiB" or "GiB". No value: nothing, the server's default stands. Anything
// else fails with a text naming the variable.
vl::Result<std::optional<std::size_t>, std::string> parse_http_memory_budget(std::optional<std::string_view> value);

}  // namespace vl_node
