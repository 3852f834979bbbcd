#pragma once

#include <string_view>

namespace velmora::rpc {

// The log target of the JSON-RPC layer.
inline constexpr std::string_view kLogTarget = "velmora::rpc";

}  // namespace velmora::rpc
