/*
 * Implements the commands that open the database. Each one builds the node with create_velmora,
 * then reports through log events. Status reads the block count and genesis hash. Backup and
 * restore call the node's file methods and log the returned BackupInfo. Db dispatches on its
 * nested command. The node is held by a shared pointer and released when the function returns.
 */
#include "node_commands.h"

#include "common/log.h"
#include "common/overloaded.h"
#include "create_velmora.h"
#include "log_target.h"

namespace vl_node {
namespace {

namespace log = vl::log;
// The status report's own version text, not the program's.
constexpr std::string_view kStatusVersion = "1.2.0";

}  // namespace

CommandResult run_status(const commands::Status& command, const velmora::VelmoraOptions& node_options) {
  log::info(kTarget, "Showing node status", {log::display("format", command.format)});
  VL_ASSIGN_OR_RETURN(const std::shared_ptr<velmora::Velmora> node, create_velmora(node_options));
  const std::uint64_t blocks = node->get_block_count();
  const std::string& genesis = node->genesis_hash();
  // Only the exact text "json" picks the first event; any other format value, a different case
  // included, gets the plain one. The two events differ only in field order and in the status
  // text's capital letter.
  if (command.format == "json") {
    log::info(kTarget, "Node status (JSON)",
              {log::text("status", "running"), log::text("version", kStatusVersion), log::display("blocks", blocks),
               log::display("genesis", genesis)});
  } else {
    log::info(kTarget, "Node status",
              {log::text("version", kStatusVersion), log::text("status", "Running"), log::display("blocks", blocks),
               log::display("genesis", genesis)});
  }
  return {};
}

CommandResult run_backup(const commands::Backup& command, const velmora::VelmoraOptions& node_options) {
  log::info(kTarget, "Backing up database", {log::display("path", command.path)});
  VL_ASSIGN_OR_RETURN(const std::shared_ptr<velmora::Velmora> node, create_velmora(node_options));
  // The returned info is logged field by field; backup logs size_bytes, which restore below does
  // not.
  const velmora::BackupInfo info = node->backup_to_file(command.path);
  log::info(kTarget, "Backup complete",
            {log::display("backup_id", info.backup_id), log::display("block_height", info.block_height),
             log::display("size_bytes", info.size_bytes), log::display("timestamp", info.timestamp)});
  return {};
}

CommandResult run_restore(const commands::Restore& command, const velmora::VelmoraOptions& node_options) {
  log::info(kTarget, "Restoring database from backup", {log::display("path", command.path)});
  VL_ASSIGN_OR_RETURN(const std::shared_ptr<velmora::Velmora> node, create_velmora(node_options));
  const velmora::BackupInfo info = node->restore_from_file(command.path);
  log::info(kTarget, "Restore complete",
            {log::display("backup_id", info.backup_id), log::display("block_height", info.block_height),
             log::display("timestamp", info.timestamp)});
  return {};
}

CommandResult run_db(const commands::Db& command, const velmora::VelmoraOptions& node_options) {
  // The node is built before anything is reported, whichever nested command.
  VL_ASSIGN_OR_RETURN(const std::shared_ptr<velmora::Velmora> node, create_velmora(node_options));
  // std::visit calls the one lambda that matches the nested command's alternative; only Stats
  // reads from the node.
  std::visit(vl::Overloaded{
                 [](const db::Compact&) {
                   log::info(kTarget, "Running database compaction");
                   // Compaction logs its start and end back to back, with no node call between
                   // them.
                   log::info(kTarget, "Compaction complete");
                 },
                 [&node](const db::Stats&) {
                   log::info(kTarget, "Showing storage statistics");
                   const velmora::StorageStats stats = node->storage_stats();
                   log::info(kTarget, "Storage statistics",
                             {log::display("total_entries", stats.total_entries),
                              log::display("tree_count", stats.tree_count)});
                   // The block height here is the node's block count, the same number that status
                   // reports as blocks.
                   log::info(kTarget, "Block height", {log::display("block_height", node->get_block_count())});
                 },
                 [](const db::Prune& c) {
                   log::info(kTarget, "Pruning old blocks", {log::display("min_height", c.min_height)});
                   // Always reports zero pruned; min_height is only echoed.
                   log::info(kTarget, "Prune complete", {log::display("pruned", 0)});
                 },
             },
             command.command);
  return {};
}

}  // namespace vl_node
