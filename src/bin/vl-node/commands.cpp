/*
 * Sends the parsed command to its runner by visiting the Cli's command variant; only start
 * receives the runtime.
 */
#include "commands.h"

#include "common/overloaded.h"
#include "node_commands.h"
#include "report_commands.h"
#include "start_command.h"
#include "verify_command.h"

namespace vl_node {

CommandResult run_command(const Cli& cli, vl::Runtime& runtime) {
  // std::visit needs the visitor to accept every alternative of Commands, so a new command type
  // needs a lambda here. The peers, governance and iot runners get the inner variant, while db
  // gets its wrapper.
  return std::visit(vl::Overloaded{
                        [&runtime](const commands::Start& c) { return run_start(c, runtime); },
                        [](const commands::Validate& c) { return run_validate(c); },
                        [](const commands::Status& c) { return run_status(c); },
                        [](const commands::Backup& c) { return run_backup(c); },
                        [](const commands::Restore& c) { return run_restore(c); },
                        [](const commands::Db& c) { return run_db(c); },
                        [](const commands::Peers& c) { return run_peers(c.command); },
                        [](const commands::Governance& c) { return run_governance(c.command); },
                        [](const commands::Iot& c) { return run_iot(c.command); },
                        [](const commands::Verify& c) { return run_verify(c); },
                    },
                    cli.command);
}

}  // namespace vl_node
