#pragma once

#include <string_view>

namespace vl_api::handlers {

// The log target of the request handlers.
inline constexpr std::string_view kTarget = "vl_api::handlers";

}  // namespace vl_api::handlers
