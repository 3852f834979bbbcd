// The commands that only report what they would do: they log and succeed.
#pragma once

#include "cli.h"
#include "command_result.h"

namespace vl_node {

CommandResult run_validate(const commands::Validate& command);
CommandResult run_peers(const PeerCommands& command);
CommandResult run_governance(const GovernanceCommands& command);
CommandResult run_iot(const IotCommands& command);

}  // namespace vl_node
