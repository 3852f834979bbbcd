/*
 * Implements the commands that only log. Each writes info or warn events under the node's target
 * and returns an empty, successful result. The grouped commands use std::visit with one lambda per
 * subcommand. Adding an alternative to a command variant therefore needs a matching lambda here,
 * or the call does not compile.
 */
#include "report_commands.h"

#include "common/log.h"
#include "common/overloaded.h"
#include "log_target.h"

namespace vl_node {
namespace {

namespace log = vl::log;
using vl::Overloaded;

}  // namespace

CommandResult run_validate(const commands::Validate& command) {
  // Both inputs are logged first, an absent block_id through optional_text, before the branch
  // picks what to report.
  log::info(kTarget, "Validating blocks",
            {log::optional_text("block_id", command.block_id), log::display("all", command.all)});
  // --all wins when both are given. With neither, a warning is logged, yet the command still
  // succeeds.
  if (command.all) {
    log::info(kTarget, "Validating all pending blocks");
  } else if (command.block_id) {
    log::info(kTarget, "Validating specific block", {log::display("block_id", *command.block_id)});
  } else {
    log::warn(kTarget, "No block specified for validation; use --all or --block-id");
  }
  return {};
}

CommandResult run_peers(const PeerCommands& command) {
  std::visit(
      Overloaded{
          [](const peer::Add& c) { log::info(kTarget, "Adding peer", {log::display("address", c.address)}); },
          [](const peer::Remove& c) { log::info(kTarget, "Removing peer", {log::display("address", c.address)}); },
          [](const peer::List&) {
            log::info(kTarget, "Listing peers");
            // List always reports no peers; add and remove only echo the address.
            log::info(kTarget, "No peers connected");
          },
      },
      command);
  return {};
}

CommandResult run_governance(const GovernanceCommands& command) {
  std::visit(Overloaded{
                 [](const governance::Propose& c) {
                   log::info(kTarget, "Creating proposal", {log::display("title", c.title)});
                   log::info(kTarget, "Proposal details", {log::display("description", c.description)});
                 },
                 [](const governance::Vote& c) {
                   log::info(kTarget, "Casting vote",
                             {log::display("proposal_id", c.proposal_id), log::display("vote", c.vote)});
                 },
                 [](const governance::List& c) {
                   log::info(kTarget, "Listing proposals", {log::display("active", c.active)});
                   // The active flag appears only in the log; the reply is the same either way.
                   log::info(kTarget, "No proposals found");
                 },
             },
             command);
  return {};
}

CommandResult run_iot(const IotCommands& command) {
  std::visit(
      Overloaded{
          [](const iot::Register& c) {
            log::info(kTarget, "Registering IoT device",
                      {log::display("device_id", c.id), log::display("name", c.name)});
          },
          [](const iot::List&) {
            log::info(kTarget, "Listing IoT devices");
            // As with peers, listing devices always reports none.
            log::info(kTarget, "No devices registered");
          },
          [](const iot::Remove& c) { log::info(kTarget, "Removing IoT device", {log::display("device_id", c.id)}); },
      },
      command);
  return {};
}

}  // namespace vl_node
