// Dispatch of a parsed command line to the command that carries it out.
#pragma once

#include "cli.h"
#include "command_result.h"
#include "common/runtime.h"

namespace vl_node {

CommandResult run_command(const Cli& cli, vl::Runtime& runtime);

}  // namespace vl_node
