// The parsed vl-node command line: one command with its option values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "parse_exit.h"

namespace vl_node {

namespace commands {
struct Start {
  std::uint32_t max_tps = 10000;
  std::uint64_t max_block_size = 1048576;
  std::uint64_t consensus_timeout = 3000;
  bool enterprise = false;
  bool compliance = false;
  std::uint16_t rpc_port = 8081;
  std::optional<std::string> bootstrap_peers;
  std::uint64_t max_peers = 50;
  bool operator==(const Start&) const = default;
};
struct Validate {
  std::optional<std::string> block_id;
  bool all = false;
  bool operator==(const Validate&) const = default;
};
struct Status {
  std::string format = "table";
  bool operator==(const Status&) const = default;
};
struct Backup {
  std::string path;
  bool operator==(const Backup&) const = default;
};
struct Restore {
  std::string path;
  bool operator==(const Restore&) const = default;
};
}  // namespace commands

namespace db {
struct Compact {
  bool operator==(const Compact&) const = default;
};
struct Stats {
  bool operator==(const Stats&) const = default;
};
struct Prune {
  std::uint64_t min_height = 0;
  bool operator==(const Prune&) const = default;
};
}  // namespace db
using DbCommands = std::variant<db::Compact, db::Stats, db::Prune>;

namespace peer {
struct Add {
  std::string address;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string address;
  bool operator==(const Remove&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace peer
using PeerCommands = std::variant<peer::Add, peer::Remove, peer::List>;

namespace governance {
struct Propose {
  std::string title;
  std::string description;
  bool operator==(const Propose&) const = default;
};
struct Vote {
  std::string proposal_id;
  std::string vote;
  bool operator==(const Vote&) const = default;
};
struct List {
  bool active = false;
  bool operator==(const List&) const = default;
};
}  // namespace governance
using GovernanceCommands = std::variant<governance::Propose, governance::Vote, governance::List>;

namespace iot {
struct Register {
  std::string id;
  std::string name;
  bool operator==(const Register&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
}  // namespace iot
using IotCommands = std::variant<iot::Register, iot::List, iot::Remove>;

namespace commands {
struct Db {
  DbCommands command;
  bool operator==(const Db&) const = default;
};
struct Peers {
  PeerCommands command;
  bool operator==(const Peers&) const = default;
};
struct Governance {
  GovernanceCommands command;
  bool operator==(const Governance&) const = default;
};
struct Iot {
  IotCommands command;
  bool operator==(const Iot&) const = default;
};
struct Verify {
  std::string project_name;
  std::string build_hash;
  bool operator==(const Verify&) const = default;
};
}  // namespace commands

// Variant order is the order of help output and of dispatch.
using Commands =
    std::variant<commands::Start, commands::Validate, commands::Status, commands::Backup, commands::Restore,
                 commands::Db, commands::Peers, commands::Governance, commands::Iot, commands::Verify>;

struct Cli {
  Commands command;
  bool operator==(const Cli&) const = default;
};

// `args` are the process arguments, the invocation path first; the file name
// of that path is the program name shown in usage lines. Returns the command
// to run, or what to write and the exit status (help and version: standard
// output, 0; usage errors and a missing command word: standard error, 2).
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

}  // namespace vl_node
