#pragma once

#include <string_view>

namespace velmora::network {

// The log target of every part of the node's network.
inline constexpr std::string_view kTarget = "velmora::network";

}  // namespace velmora::network
