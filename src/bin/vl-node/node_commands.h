// The commands that open the node's database: status, backup, restore and db.
// Each builds the node object, reports through log events and drops it.
// Backup, restore, compact and prune only report what they would do.
#pragma once

#include "cli.h"
#include "command_result.h"
#include "velmora.h"

namespace vl_node {

// `node_options` are the node object's test seams; a real run passes none.
CommandResult run_status(const commands::Status& command, const velmora::VelmoraOptions& node_options = {});
CommandResult run_backup(const commands::Backup& command, const velmora::VelmoraOptions& node_options = {});
CommandResult run_restore(const commands::Restore& command, const velmora::VelmoraOptions& node_options = {});
CommandResult run_db(const commands::Db& command, const velmora::VelmoraOptions& node_options = {});

}  // namespace vl_node
