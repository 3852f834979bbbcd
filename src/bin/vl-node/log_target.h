#pragma once

#include <string_view>

namespace vl_node {

// The log target of the node program's own lines.
inline constexpr std::string_view kTarget = "vl_node";

}  // namespace vl_node
