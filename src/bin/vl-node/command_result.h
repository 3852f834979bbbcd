// What a command returns to main: success, or a failure carrying one message
// text that main prints as `Error: "<text>"` with exit status 1.
#pragma once

#include <string>

#include "common/result.h"

namespace vl_node {

using CommandResult = vl::Result<void, std::string>;

}  // namespace vl_node
