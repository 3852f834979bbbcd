// The process around one command: the run time, logging, the command line and
// the exit status. 0 done (or help and version written), 1 the command failed,
// 2 the command line was not valid, 101 a fatal error.
#pragma once

#include <functional>

#include "cli.h"
#include "command_result.h"
#include "common/runtime.h"

namespace vl_node {

using CommandRunner = std::function<CommandResult(const Cli& cli, vl::Runtime& runtime)>;

// Parses the process arguments and runs the command they name with `run`.
int run_program(int argc, char** argv, const CommandRunner& run);

}  // namespace vl_node
