// Dispatch of a parsed command line to the command that carries it out.
#pragma once

#include "cli.h"
#include "command_result.h"
#include "runtime.h"

namespace vl_node {

CommandResult run_command(const Cli& cli, Runtime& runtime);

}  // namespace vl_node
