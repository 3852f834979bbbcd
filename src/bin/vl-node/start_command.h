// The start command: the node object, the JSON-RPC server on the loopback
// interface, the network with its two queues, the transaction task, and the
// block-intake loop on the calling thread until the network stops.
#pragma once

#include "cli.h"
#include "command_result.h"
#include "common/runtime.h"
#include "velmora.h"

namespace vl_node {

CommandResult run_start(const commands::Start& command, vl::Runtime& runtime);

}  // namespace vl_node
