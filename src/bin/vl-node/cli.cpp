/*
 * Turns a successful parse into the typed Cli value, and wraps parse_args so that main gets either
 * a Cli or a ParseExit. parse_cli parses against cli_definition(). Help, version and usage-error
 * exits come back unchanged. A Matches goes to to_commands, which picks the command by the first
 * path word and reads each field by option id through Fields. A failed read or an unknown word
 * becomes a usage error with status 2, written against the whole program's usage line. The ids and
 * value types read here must match those declared in cli_definition.cpp.
 */
#include "cli.h"

#include <optional>

#include "arg_parser.h"
#include "cli_conversion.h"
#include "cli_definition.h"
#include "common/result.h"
#include "help_text.h"

namespace vl_node {
namespace {

using args::Matches;
using args::Value;

// The same text serves when the path is empty and when db, peers, governance or iot comes without
// its nested word.
constexpr std::string_view kSubcommandRequired = "a subcommand is required but one was not provided";

// Reads fields by option id. The first failure is kept and the remaining
// reads return empty values, so a whole command can be built in one
// expression and checked once.
class Fields {
 public:
  explicit Fields(const Matches& matches) : matches_(matches) {}

  // Every id read through this method is either marked required in the table or has a default
  // there, so after a successful parse it is present. If it is absent, the failure is recorded and
  // a value-initialized T is returned, so the enclosing initializer still completes.
  template <typename T>
  T required(std::string_view id) {
    if (auto value = optional<T>(id)) return std::move(*value);
    fail("the following required argument was not provided: " + std::string(id));
    return T{};
  }

  // An absent id gives nullopt without failing. The stored alternative must be exactly T: max_tps
  // is declared U32, so reading it as std::uint64_t records the mismatch error rather than
  // converting.
  template <typename T>
  std::optional<T> optional(std::string_view id) {
    const auto it = matches_.values.find(id);
    if (it == matches_.values.end()) return std::nullopt;
    if (const T* value = std::get_if<T>(&it->second)) return *value;
    fail("mismatch between definition and access of `" + std::string(id) + "`");
    return std::nullopt;
  }

  // Flags hold false when not given, so the fallback to false matters only for an id missing from
  // the map.
  bool flag(std::string_view id) { return optional<bool>(id).value_or(false); }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Only the first message is kept. Members of a braced initializer are evaluated left to right,
  // so the reported error names the earliest failed field.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  const Matches& matches_;
  std::optional<std::string> error_;
};

using Conversion = vl::Result<Commands, std::string>;

// Runs after the whole command value has been built, so every field read has already happened. Any
// recorded failure replaces the built value.
template <typename T>
Conversion checked(const Fields& fields, T command) {
  if (fields.error()) return vl::Err(*fields.error());
  return Commands{std::move(command)};
}

vl::Err<std::string> unrecognized(std::string_view word) {
  return vl::Err("the subcommand '" + std::string(word) + "' wasn't recognized");
}

// The nested command word under db, peers, governance or iot.
template <typename Nested, typename Wrap, typename Build>
Conversion nested(const Matches& matches, Build build) {
  // path[0] is the top-level word and path[1] the nested one. Nested options land in the same
  // values map, so Fields reads them from the full Matches.
  if (matches.path.size() < 2) return vl::Err(std::string(kSubcommandRequired));
  Fields fields(matches);
  std::optional<Nested> command = build(matches.path[1], fields);
  if (!command) return unrecognized(matches.path[1]);
  return checked(fields, Wrap{std::move(*command)});
}

Conversion to_commands(const Matches& matches) {
  if (matches.path.empty()) return vl::Err(std::string(kSubcommandRequired));
  const std::string& word = matches.path.front();
  Fields f(matches);
  using std::string;
  // Every Start field except bootstrap_peers has a table default, so these required reads succeed
  // even when none of the options was typed. A bare start gives max_tps 10000 and rpc_port 8081.
  if (word == "start") {
    return checked(f, commands::Start{
                          .max_tps = f.required<std::uint32_t>("max_tps"),
                          .max_block_size = f.required<std::uint64_t>("max_block_size"),
                          .consensus_timeout = f.required<std::uint64_t>("consensus_timeout"),
                          .enterprise = f.flag("enterprise"),
                          .compliance = f.flag("compliance"),
                          .rpc_port = f.required<std::uint16_t>("rpc_port"),
                          .bootstrap_peers = f.optional<string>("bootstrap_peers"),
                          .max_peers = f.required<std::uint64_t>("max_peers"),
                      });
  }
  if (word == "validate") {
    return checked(f, commands::Validate{.block_id = f.optional<string>("block_id"), .all = f.flag("all")});
  }
  if (word == "status") return checked(f, commands::Status{.format = f.required<string>("format")});
  if (word == "backup") return checked(f, commands::Backup{.path = f.required<string>("path")});
  if (word == "restore") return checked(f, commands::Restore{.path = f.required<string>("path")});
  if (word == "db") {
    return nested<DbCommands, commands::Db>(matches, [](std::string_view w, Fields& n) -> std::optional<DbCommands> {
      if (w == "compact") return db::Compact{};
      if (w == "stats") return db::Stats{};
      if (w == "prune") return db::Prune{.min_height = n.required<std::uint64_t>("min_height")};
      return std::nullopt;
    });
  }
  if (word == "peers") {
    return nested<PeerCommands, commands::Peers>(matches,
                                                 [](std::string_view w, Fields& n) -> std::optional<PeerCommands> {
                                                   if (w == "add") return peer::Add{n.required<string>("address")};
                                                   if (w == "remove")
                                                     return peer::Remove{n.required<string>("address")};
                                                   if (w == "list") return peer::List{};
                                                   return std::nullopt;
                                                 });
  }
  if (word == "governance") {
    return nested<GovernanceCommands, commands::Governance>(
        matches, [](std::string_view w, Fields& n) -> std::optional<GovernanceCommands> {
          if (w == "propose") {
            return governance::Propose{.title = n.required<string>("title"),
                                       .description = n.required<string>("description")};
          }
          if (w == "vote") {
            return governance::Vote{.proposal_id = n.required<string>("proposal_id"),
                                    .vote = n.required<string>("vote")};
          }
          if (w == "list") return governance::List{.active = n.flag("active")};
          return std::nullopt;
        });
  }
  if (word == "iot") {
    return nested<IotCommands, commands::Iot>(matches, [](std::string_view w, Fields& n) -> std::optional<IotCommands> {
      if (w == "register") return iot::Register{.id = n.required<string>("id"), .name = n.required<string>("name")};
      if (w == "list") return iot::List{};
      if (w == "remove") return iot::Remove{.id = n.required<string>("id")};
      return std::nullopt;
    });
  }
  if (word == "verify") {
    return checked(f, commands::Verify{.project_name = f.required<string>("project_name"),
                                       .build_hash = f.required<string>("build_hash")});
  }
  // A top-level word with no branch here ends as an unrecognized-subcommand usage error naming
  // that word.
  return unrecognized(word);
}

}  // namespace

std::variant<Cli, ParseExit> cli_from_matches(const args::Matches& matches, std::string_view program) {
  auto command = to_commands(matches);
  if (command) return Cli{std::move(*command)};
  // Formatted against the whole program's usage: the command words that led
  // here are what failed to map.
  return ParseExit{args::usage_error_text(command.error(), args::usage_line(cli_definition(), program)), true,
                   args::kUsageErrorStatus};
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  const args::CommandSpec& definition = cli_definition();
  auto parsed = args::parse_args(definition, args);
  // Help, version and parse errors already carry their text and status, so they pass through. The
  // program name comes from the invocation path, falling back to the table's name.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return cli_from_matches(std::get<Matches>(parsed), args::program_name(args, definition.name));
}

}  // namespace vl_node
