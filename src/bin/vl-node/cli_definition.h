// The vl-node command line: program settings, commands and options in the
// order that help output shows them.
#pragma once

#include "arg_tables.h"

namespace vl_node {

const args::CommandSpec& cli_definition();

}  // namespace vl_node
