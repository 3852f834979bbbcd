/*
 * Builds vl-node's command tree as CommandSpec tables, which the parser and the help writer read.
 * It holds ten top-level commands in help order; db, peers, governance and iot hold nested command
 * words instead of options. Each option carries its id, long and short name, value name, value
 * type, default text, required mark and help text. cli.cpp reads values back by these ids and
 * types. Renaming an id or changing a type here without changing cli.cpp turns a valid command
 * line into a conversion error.
 */
#include "cli_definition.h"

namespace vl_node {
namespace {

using args::CommandSpec;
using args::OptionSpec;
using args::ValueType;

// These options are never required. A default text is what the parse records when the option is
// absent, so cli.cpp can read the value as present.
OptionSpec option(std::string_view id, std::string_view long_name, char short_name, std::string_view value_name,
                  ValueType type, std::optional<std::string_view> default_value, std::string_view help) {
  return OptionSpec{id, long_name, short_name, value_name, type, default_value, false, help};
}

// Builds only required Text options without a default. A numeric required option such as
// min-height is written as a full OptionSpec literal instead.
OptionSpec required_text(std::string_view id, std::string_view long_name, char short_name, std::string_view value_name,
                         std::string_view help = {}) {
  return OptionSpec{id, long_name, short_name, value_name, ValueType::Text, std::nullopt, true, help};
}

// Flags get no short name and no value name, so help shows them behind four blanks and without a
// <VALUE> part.
OptionSpec flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  return OptionSpec{id, long_name, 0, {}, ValueType::Flag, std::nullopt, false, help};
}

CommandSpec build() {
  // The default texts match the member initializers of commands::Start, for example 10000 for
  // max_tps and 8081 for rpc_port. bootstrap_peers has no default and may be absent.
  CommandSpec start{
      "start",
      "Start the blockchain node",
      {
          option("max_tps", "max-tps", 'm', "MAX_TPS", ValueType::U32, "10000", "Maximum transactions per second"),
          option("max_block_size", "max-block-size", 'b', "MAX_BLOCK_SIZE", ValueType::U64, "1048576",
                 "Maximum block size in bytes"),
          option("consensus_timeout", "consensus-timeout", 'c', "CONSENSUS_TIMEOUT", ValueType::U64, "3000",
                 "Consensus timeout in milliseconds"),
          flag("enterprise", "enterprise", "Enable enterprise features"),
          flag("compliance", "compliance", "Enable compliance mode"),
          option("rpc_port", "rpc-port", 'r', "RPC_PORT", ValueType::U16, "8081", "JSON-RPC server port"),
          option("bootstrap_peers", "bootstrap-peers", 0, "BOOTSTRAP_PEERS", ValueType::Text, std::nullopt,
                 "Bootstrap peer addresses (comma-separated multiaddrs)"),
          option("max_peers", "max-peers", 0, "MAX_PEERS", ValueType::U64, "50", "Maximum peer connections"),
      },
      {},
      {}};
  // The short name 'b' is also used by start for max-block-size; the two options sit in different
  // commands.
  CommandSpec validate{
      "validate",
      "Validate blocks",
      {
          option("block_id", "block-id", 'b', "BLOCK_ID", ValueType::Text, std::nullopt, "Block ID to validate"),
          flag("all", "all", "Validate all pending blocks"),
      },
      {},
      {}};
  CommandSpec status{
      "status",
      "Show node status",
      {option("format", "format", 'f', "FORMAT", ValueType::Text, "table", "Output format (json, table)")},
      {},
      {}};
  CommandSpec backup{"backup",
                     "Backup the database to a file",
                     {required_text("path", "path", 'p', "PATH", "Output file path for the backup")},
                     {},
                     {}};
  CommandSpec restore{"restore",
                      "Restore the database from a backup file",
                      {required_text("path", "path", 'p', "PATH", "Input file path to restore from")},
                      {},
                      {}};
  // Each nested command is a CommandSpec with no commands of its own and an empty version, so
  // -V/--version is not offered at that level.
  CommandSpec db{"db",
                 "Database maintenance operations",
                 {},
                 {
                     {"compact", "Run database compaction to reclaim disk space", {}, {}, {}},
                     {"stats", "Show storage statistics", {}, {}, {}},
                     {"prune",
                      "Prune old blocks below a given height",
                      {OptionSpec{"min_height", "min-height", 'm', "MIN_HEIGHT", ValueType::U64, std::nullopt, true,
                                  "Minimum block height to keep"}},
                      {},
                      {}},
                 },
                 {}};
  CommandSpec peers{
      "peers",
      "Manage P2P network peers",
      {},
      {
          {"add", "Add a new peer to the network", {required_text("address", "address", 'a', "ADDRESS")}, {}, {}},
          {"remove", "Remove a peer from the network", {required_text("address", "address", 'a', "ADDRESS")}, {}, {}},
          {"list", "List all connected peers", {}, {}, {}},
      },
      {}};
  CommandSpec governance{"governance",
                         "Initialize governance system",
                         {},
                         {
                             {"propose",
                              "Create a new proposal",
                              {required_text("title", "title", 't', "TITLE"),
                               required_text("description", "description", 'd', "DESCRIPTION")},
                              {},
                              {}},
                             {"vote",
                              "Vote on a proposal",
                              {required_text("proposal_id", "proposal-id", 'p', "PROPOSAL_ID"),
                               required_text("vote", "vote", 'v', "VOTE")},
                              {},
                              {}},
                             {"list", "List all proposals", {flag("active", "active")}, {}, {}},
                         },
                         {}};
  CommandSpec iot{"iot",
                  "Manage IoT devices",
                  {},
                  {
                      {"register",
                       "Register a new IoT device",
                       {required_text("id", "id", 'i', "ID"), required_text("name", "name", 'n', "NAME")},
                       {},
                       {}},
                      {"list", "List all registered devices", {}, {}, {}},
                      {"remove", "Remove a device", {required_text("id", "id", 'i', "ID")}, {}, {}},
                  },
                  {}};
  CommandSpec verify{
      "verify",
      "Verify the authentic cryptographic lineage of a project",
      {
          required_text("project_name", "project-name", 'p', "PROJECT_NAME", "The project name/identity"),
          required_text("build_hash", "build-hash", 'b', "BUILD_HASH", "The build commit/binary hash ($B_{4G}$)"),
      },
      {},
      {}};
  // The root has no options of its own and is the only spec given a version text, so only the top
  // level offers -V/--version. Its non-empty commands list makes a command word required.
  return CommandSpec{"vl-node",
                     "Production blockchain node with ethical origins",
                     {},
                     {start, validate, status, backup, restore, db, peers, governance, iot, verify},
                     "0.1.0"};
}

}  // namespace

const args::CommandSpec& cli_definition() {
  // This is a function-local static, built on the first call with thread-safe initialization and
  // kept for the program's lifetime, so the returned reference stays valid.
  static const args::CommandSpec definition = build();
  return definition;
}

}  // namespace vl_node
