// The start command with its parts open to replacement: the network that
// feeds the queues and the node's options.
#pragma once

#include "cli.h"
#include "command_result.h"
#include "common/runtime.h"
#include "network_task.h"
#include "velmora.h"

namespace vl_node {

// A network that ends, cleanly or not, is a failure: the node is meant to
// run until it is stopped, so it never reports success after losing its feed.
CommandResult start_node(const commands::Start& command, vl::Runtime& runtime, const NetworkBuilder& build_network,
                         velmora::VelmoraOptions node_options = {});

}  // namespace vl_node
