// The help pages of vl-node as a user sees them, shared by the parser's unit
// tests and the tests that run the program.
#pragma once

#include <string>

namespace vl::test {

// Command descriptions start in one column: each name is padded to the width of governance plus
// two spaces, and the two options line up at the width of -V, --version plus two.
inline const std::string kTopHelp =
    "Production blockchain node with ethical origins\n"
    "\n"
    "Usage: vl-node <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  start       Start the blockchain node\n"
    "  validate    Validate blocks\n"
    "  status      Show node status\n"
    "  backup      Backup the database to a file\n"
    "  restore     Restore the database from a backup file\n"
    "  db          Database maintenance operations\n"
    "  peers       Manage P2P network peers\n"
    "  governance  Initialize governance system\n"
    "  iot         Manage IoT devices\n"
    "  verify      Verify the authentic cryptographic lineage of a project\n"
    "  help        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Here the column follows the longest name, compact, plus two spaces, and with only one option its
// description sits two spaces after -h, --help; the page offers no --version.
inline const std::string kDbHelp =
    "Database maintenance operations\n"
    "\n"
    "Usage: vl-node db <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  compact  Run database compaction to reclaim disk space\n"
    "  stats    Show storage statistics\n"
    "  prune    Prune old blocks below a given height\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

}  // namespace vl::test
