/*
 * Table-driven tests for the vl-node command-line parser. Each case passes its words to parse_cli
 * with a program name in front. The result is either a Cli holding the parsed command or a
 * ParseExit carrying the text to print, the stream to use and the exit status. The tests cover
 * commands that parse with their values and defaults, usage errors and their exact messages,
 * suggestion tips, help and version output, and how the program name appears in usage lines. They
 * also cover the mapping from raw matches onto Cli and the decimal integer reader that every
 * numeric option uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "cli_conversion.h"
#include "int_parse.h"
#include "tests/support/vl_node_help.h"

namespace vl_node {
namespace {

using Args = std::vector<std::string>;
using vl::test::kDbHelp;
using vl::test::kTopHelp;

// Puts the program name in front of the words, because parse_cli reads the first word as the
// program name and not as an argument. The words are taken by value, so the insertion never
// changes the caller's table. The default name "vl-node" gives the usage lines that most cases
// expect.
std::variant<Cli, ParseExit> parse(Args words, std::string program = "vl-node") {
  words.insert(words.begin(), std::move(program));
  return parse_cli(words);
}

// Joins the words with single spaces so a failing case can be identified in the gtest output. It
// is used only in diagnostics and never in the texts being compared. For {"db", "prune"} it gives
// "db prune", and an empty list gives "".
std::string joined(const Args& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Builds the exact text expected on standard error for a usage error: the "error: " line, a blank
// line, the Usage line, a blank line, and the --help pointer ending in one line feed. For example,
// ("x", "vl-node <COMMAND>") becomes "error: x\n\nUsage: vl-node <COMMAND>\n\nFor more
// information, try '--help'.\n".
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// ---------------------------------------------------------------------------
// Command lines that parse.

struct ParseCase {
  // The command line without the program name, which parse adds.
  Args words;
  // The command the parse must produce, compared as a whole with ==, so every field counts,
  // defaults included.
  Commands expected;
};

// Starts from a default-constructed Start and applies one change through the given callable. Each
// case then states only the fields it alters. This relies on Start's own member defaults matching
// the parser's defaults, which the first case of the table below checks field by field.
commands::Start start_with(auto change) {
  commands::Start start;
  change(start);
  return start;
}

// Every line in this table must yield a Cli, and its command must equal the expected value. The
// cases cover long and short option spellings, both "=" and attached values, leading "+" and
// leading zeros, both ends of each numeric range, options in any order, and texts that are empty
// or unusual but still valid.
TEST(ParseCli, BuildsTheCommandWithItsValuesAndDefaults) {
  const std::vector<ParseCase> cases = {
      // Every default of start.
      {{"start"},
       commands::Start{.max_tps = 10000,
                       .max_block_size = 1048576,
                       .consensus_timeout = 3000,
                       .enterprise = false,
                       .compliance = false,
                       .rpc_port = 8081,
                       .bootstrap_peers = std::nullopt,
                       .max_peers = 50}},
      // Every way of giving a value.
      {{"start", "--max-tps", "500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "--max-tps=500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "-m", "500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "-m500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "-m=500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "--max-tps", "+500"}, start_with([](auto& s) { s.max_tps = 500; })},
      {{"start", "--max-tps", "00500"}, start_with([](auto& s) { s.max_tps = 500; })},
      // Range ends.
      {{"start", "--rpc-port", "0"}, start_with([](auto& s) { s.rpc_port = 0; })},
      {{"start", "-r", "65535"}, start_with([](auto& s) { s.rpc_port = 65535; })},
      {{"start", "--max-tps", "4294967295"}, start_with([](auto& s) { s.max_tps = 4294967295U; })},
      {{"start", "--max-tps", "0"}, start_with([](auto& s) { s.max_tps = 0; })},
      {{"start", "-b", "18446744073709551615"}, start_with([](auto& s) { s.max_block_size = UINT64_MAX; })},
      {{"start", "--consensus-timeout=18446744073709551615"},
       start_with([](auto& s) { s.consensus_timeout = UINT64_MAX; })},
      {{"start", "--max-peers", "0"}, start_with([](auto& s) { s.max_peers = 0; })},
      // Everything at once, in another order.
      {{"start", "--max-peers", "3", "--compliance", "--bootstrap-peers", "/ip4/1.2.3.4/tcp/1,/ip4/5.6.7.8/tcp/2", "-c",
        "10", "--enterprise", "-r", "9000", "-b", "2048", "-m", "7"},
       commands::Start{.max_tps = 7,
                       .max_block_size = 2048,
                       .consensus_timeout = 10,
                       .enterprise = true,
                       .compliance = true,
                       .rpc_port = 9000,
                       .bootstrap_peers = "/ip4/1.2.3.4/tcp/1,/ip4/5.6.7.8/tcp/2",
                       .max_peers = 3}},
      // An empty text is a given value, not an absent one.
      {{"start", "--bootstrap-peers="}, start_with([](auto& s) { s.bootstrap_peers = ""; })},

      {{"validate"}, commands::Validate{.block_id = std::nullopt, .all = false}},
      {{"validate", "--all"}, commands::Validate{.block_id = std::nullopt, .all = true}},
      {{"validate", "-b", "7", "--all"}, commands::Validate{.block_id = "7", .all = true}},
      {{"validate", "-b", ""}, commands::Validate{.block_id = "", .all = false}},
      {{"validate", "--block-id", "abc"}, commands::Validate{.block_id = "abc", .all = false}},

      {{"status"}, commands::Status{.format = "table"}},
      {{"status", "--format", "JSON"}, commands::Status{.format = "JSON"}},
      {{"status", "-f", "json"}, commands::Status{.format = "json"}},
      {{"status", "-f", "anything at all"}, commands::Status{.format = "anything at all"}},

      {{"backup", "-p", ""}, commands::Backup{.path = ""}},
      {{"backup", "--path=/no/such/dir/file"}, commands::Backup{.path = "/no/such/dir/file"}},
      {{"backup", "-p", "-"}, commands::Backup{.path = "-"}},
      {{"backup", "-p", "a=b"}, commands::Backup{.path = "a=b"}},
      {{"restore", "--path", " spaced  "}, commands::Restore{.path = " spaced  "}},

      {{"db", "compact"}, commands::Db{db::Compact{}}},
      {{"db", "stats"}, commands::Db{db::Stats{}}},
      {{"db", "prune", "--min-height", "100"}, commands::Db{db::Prune{.min_height = 100}}},
      {{"db", "prune", "-m0"}, commands::Db{db::Prune{.min_height = 0}}},

      {{"peers", "add", "--address", "/ip4/127.0.0.1/tcp/4001"}, commands::Peers{peer::Add{"/ip4/127.0.0.1/tcp/4001"}}},
      {{"peers", "remove", "-a", "x"}, commands::Peers{peer::Remove{"x"}}},
      {{"peers", "list"}, commands::Peers{peer::List{}}},

      {{"governance", "propose", "-t", "Raise gas", "-d", "Ünïcode ✓"},
       commands::Governance{governance::Propose{.title = "Raise gas", .description = "Ünïcode ✓"}}},
      {{"governance", "propose", "--description", "D", "--title", "T"},
       commands::Governance{governance::Propose{.title = "T", .description = "D"}}},
      {{"governance", "vote", "-p", "7", "-v", "yes"},
       commands::Governance{governance::Vote{.proposal_id = "7", .vote = "yes"}}},
      {{"governance", "list"}, commands::Governance{governance::List{.active = false}}},
      {{"governance", "list", "--active"}, commands::Governance{governance::List{.active = true}}},

      {{"iot", "register", "--id", "s1", "--name", "Sensor"},
       commands::Iot{iot::Register{.id = "s1", .name = "Sensor"}}},
      {{"iot", "list"}, commands::Iot{iot::List{}}},
      {{"iot", "remove", "-i", "s1"}, commands::Iot{iot::Remove{.id = "s1"}}},

      {{"verify", "-p", "proj", "-b", "abc123"}, commands::Verify{.project_name = "proj", .build_hash = "abc123"}},
      // A trailing "--" ends the options without adding anything.
      {{"status", "--"}, commands::Status{.format = "table"}},
  };
  // The ASSERT stops at the first line that fails to parse. gtest evaluates the streamed message
  // only when the assertion fails, so std::get<ParseExit> runs only when the result really holds a
  // ParseExit, and it prints that text.
  for (const auto& c : cases) {
    const auto result = parse(c.words);
    const Cli* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr) << joined(c.words) << "\n" << std::get<ParseExit>(result).text;
    EXPECT_TRUE(cli->command == c.expected) << joined(c.words);
  }
}

// ---------------------------------------------------------------------------
// Usage errors: standard error, status 2, message then usage line then the
// pointer to --help.

struct ErrorCase {
  // The command line without the program name.
  Args words;
  // The text after "error: ", compared exactly, including any embedded line breaks.
  std::string message;
  // The Usage line of the command level where parsing stopped. It changes with depth, for example
  // "vl-node db <COMMAND>" against "vl-node db prune ...".
  std::string usage;
};

// Each bad command line must end in a ParseExit whose text is exactly usage_error(message, usage),
// written to standard error with status 2. The cases group value conversion errors, missing
// values, repeated or valued flags, unknown arguments and command words, missing required options,
// and invalid UTF-8.
TEST(ParseCli, RejectsInvalidCommandLinesWithTheirMessages) {
  // The usage line shared by every failing start case.
  const std::string start = "vl-node start [OPTIONS]";
  // The messages show how each option is read. --max-tps=-99999999999999999999 reports "too
  // small", so that value is read as a signed number and then checked against 0..=4294967295.
  // --max-block-size=-1 reports an invalid digit, so that value is read as unsigned and a sign is
  // rejected. "+070000" reports 70000, so the range message shows the parsed number and not the
  // raw text.
  const std::vector<ErrorCase> cases = {
      // Values that do not convert.
      {{"start", "--rpc-port", "70000"},
       "invalid value '70000' for '--rpc-port <RPC_PORT>': 70000 is not in 0..=65535",
       start},
      {{"start", "--rpc-port=-1"}, "invalid value '-1' for '--rpc-port <RPC_PORT>': -1 is not in 0..=65535", start},
      {{"start", "-r", "65536"}, "invalid value '65536' for '--rpc-port <RPC_PORT>': 65536 is not in 0..=65535", start},
      {{"start", "-r", "+070000"},
       "invalid value '+070000' for '--rpc-port <RPC_PORT>': 70000 is not in 0..=65535",
       start},
      {{"start", "--max-tps", "4294967296"},
       "invalid value '4294967296' for '--max-tps <MAX_TPS>': 4294967296 is not in 0..=4294967295",
       start},
      {{"start", "--max-tps", "abc"},
       "invalid value 'abc' for '--max-tps <MAX_TPS>': invalid digit found in string",
       start},
      {{"start", "--max-tps="},
       "invalid value '' for '--max-tps <MAX_TPS>': cannot parse integer from empty string",
       start},
      {{"start", "--max-tps", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--max-tps <MAX_TPS>': number too large to fit in target type",
       start},
      {{"start", "--max-tps=-99999999999999999999"},
       "invalid value '-99999999999999999999' for '--max-tps <MAX_TPS>': number too small to fit in target type",
       start},
      {{"start", "--max-block-size=-1"},
       "invalid value '-1' for '--max-block-size <MAX_BLOCK_SIZE>': invalid digit found in string",
       start},
      {{"start", "--max-peers", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--max-peers <MAX_PEERS>': number too large to fit in target type",
       start},
      {{"start", "-c", " 5"},
       "invalid value ' 5' for '--consensus-timeout <CONSENSUS_TIMEOUT>': invalid digit found in string",
       start},
      {{"start", "-m", "0x10"}, "invalid value '0x10' for '--max-tps <MAX_TPS>': invalid digit found in string", start},
      {{"db", "prune", "-m", "1.5"},
       "invalid value '1.5' for '--min-height <MIN_HEIGHT>': invalid digit found in string",
       "vl-node db prune --min-height <MIN_HEIGHT>"},
      // A negative number as its own word reads as an option, not a value.
      {{"start", "--rpc-port", "-1"}, "unexpected argument '-1' found", start},

      // Missing values.
      {{"start", "--rpc-port"}, "a value is required for '--rpc-port <RPC_PORT>' but none was supplied", start},
      {{"start", "-m"}, "a value is required for '--max-tps <MAX_TPS>' but none was supplied", start},
      {{"start", "--rpc-port", "--enterprise"},
       "a value is required for '--rpc-port <RPC_PORT>' but none was supplied",
       start},
      {{"start", "--rpc-port", "--"}, "a value is required for '--rpc-port <RPC_PORT>' but none was supplied", start},

      // Flags take no value; nothing may be given twice.
      {{"start", "--enterprise=true"},
       "unexpected value 'true' for '--enterprise' found; no more were expected",
       start},
      {{"start", "--enterprise="}, "unexpected value '' for '--enterprise' found; no more were expected", start},
      {{"start", "--enterprise", "--enterprise"}, "the argument '--enterprise' cannot be used multiple times", start},
      {{"start", "-m", "1", "-m", "2"}, "the argument '--max-tps <MAX_TPS>' cannot be used multiple times", start},
      {{"start", "-m", "1", "--max-tps=1"}, "the argument '--max-tps <MAX_TPS>' cannot be used multiple times", start},
      {{"validate", "--all", "--all"},
       "the argument '--all' cannot be used multiple times",
       "vl-node validate [OPTIONS]"},
      {{"backup", "-p", "a", "--path", "b"},
       "the argument '--path <PATH>' cannot be used multiple times",
       "vl-node backup --path <PATH>"},
      {{"--help=x"}, "unexpected value 'x' for '--help' found; no more were expected", "vl-node <COMMAND>"},

      // Arguments the command does not have.
      {{"start", "--version"}, "unexpected argument '--version' found", start},
      {{"start", "-V"}, "unexpected argument '-V' found", start},
      {{"start", "foo"}, "unexpected argument 'foo' found", start},
      {{"start", "-x"}, "unexpected argument '-x' found", start},
      {{"start", "-mx"}, "invalid value 'x' for '--max-tps <MAX_TPS>': invalid digit found in string", start},
      {{"start", "--", "--max-tps"}, "unexpected argument '--max-tps' found", start},
      {{"start", "help"}, "unexpected argument 'help' found", start},
      {{"--foo"}, "unexpected argument '--foo' found", "vl-node <COMMAND>"},
      {{"peers", "list", "--address", "x"}, "unexpected argument '--address' found", "vl-node peers list"},
      {{"db", "compact", "--min-height", "1"}, "unexpected argument '--min-height' found", "vl-node db compact"},
      {{"db", "-m", "1"}, "unexpected argument '-m' found", "vl-node db <COMMAND>"},
      {{"iot", "remove", "-i", "a", "-n", "b"}, "unexpected argument '-n' found", "vl-node iot remove --id <ID>"},

      // Command words that do not exist at their level.
      {{"foo"}, "unrecognized subcommand 'foo'", "vl-node <COMMAND>"},
      {{"db", "foo"}, "unrecognized subcommand 'foo'", "vl-node db <COMMAND>"},
      {{"peers", "prune"}, "unrecognized subcommand 'prune'", "vl-node peers <COMMAND>"},
      {{"iot", ""}, "unrecognized subcommand ''", "vl-node iot <COMMAND>"},
      {{"help", "foo"}, "unrecognized subcommand 'foo'", "vl-node <COMMAND>"},
      {{"help", "start", "foo"}, "unrecognized subcommand 'foo'", start},
      {{"help", "help", "start"}, "unrecognized subcommand 'start'", "vl-node help [COMMAND]..."},
      {{"help", "--all"}, "unexpected argument '--all' found", "vl-node help [COMMAND]..."},

      // Required options, one line each, in definition order.
      {{"backup"},
       "the following required arguments were not provided:\n  --path <PATH>",
       "vl-node backup --path <PATH>"},
      {{"restore", "-p"},
       "a value is required for '--path <PATH>' but none was supplied",
       "vl-node restore --path <PATH>"},
      {{"db", "prune"},
       "the following required arguments were not provided:\n  --min-height <MIN_HEIGHT>",
       "vl-node db prune --min-height <MIN_HEIGHT>"},
      {{"governance", "propose"},
       "the following required arguments were not provided:\n  --title <TITLE>\n  --description <DESCRIPTION>",
       "vl-node governance propose --title <TITLE> --description <DESCRIPTION>"},
      {{"governance", "vote", "-v", "no"},
       "the following required arguments were not provided:\n  --proposal-id <PROPOSAL_ID>",
       "vl-node governance vote --proposal-id <PROPOSAL_ID> --vote <VOTE>"},
      {{"iot", "register", "--id", "s1"},
       "the following required arguments were not provided:\n  --name <NAME>",
       "vl-node iot register --id <ID> --name <NAME>"},
      {{"peers", "add"},
       "the following required arguments were not provided:\n  --address <ADDRESS>",
       "vl-node peers add --address <ADDRESS>"},
      {{"verify", "-b", "h"},
       "the following required arguments were not provided:\n  --project-name <PROJECT_NAME>",
       "vl-node verify --project-name <PROJECT_NAME> --build-hash <BUILD_HASH>"},

      // Arguments that are not UTF-8, wherever they stand.
      {{"backup", "-p", "\xff"}, "invalid UTF-8 was detected in one or more arguments", "vl-node backup --path <PATH>"},
      {{"backup", "--path=a\xc3"},
       "invalid UTF-8 was detected in one or more arguments",
       "vl-node backup --path <PATH>"},
      {{"\xed\xa0\x80"}, "invalid UTF-8 was detected in one or more arguments", "vl-node <COMMAND>"},
      {{"status", "-f\xc0\xaf"}, "invalid UTF-8 was detected in one or more arguments", "vl-node status [OPTIONS]"},
  };
  // Only the ParseExit alternative is acceptable here, and all three fields are checked: text,
  // stream and status.
  for (const auto& c : cases) {
    const auto result = parse(c.words);
    const ParseExit* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr) << joined(c.words);
    EXPECT_EQ(exit->text, usage_error(c.message, c.usage)) << joined(c.words);
    EXPECT_TRUE(exit->to_stderr) << joined(c.words);
    EXPECT_EQ(exit->status, 2) << joined(c.words);
  }
}

// Tip lines sit between the error line and the Usage line, each set off by blank lines. They point
// to a nearby name, such as strat→start or --max-tp→--max-tps, or to a subcommand hidden behind
// "--".
TEST(ParseCli, SuggestsCloseNamesInTipLines) {
  // Here the whole expected text is written out, because the tip changes the layout that
  // usage_error builds.
  struct Case {
    Args words;
    std::string text;
  };
  // "Vote" is rejected even though only its case differs, and the tip then offers "vote". After
  // "--", the word "start" is reported as an argument and not as a subcommand.
  const std::vector<Case> cases = {
      {{"strat"},
       "error: unrecognized subcommand 'strat'\n\n  tip: a similar subcommand exists: 'start'\n\n"
       "Usage: vl-node <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"start", "--max-tp", "4"},
       "error: unexpected argument '--max-tp' found\n\n  tip: a similar argument exists: '--max-tps'\n\n"
       "Usage: vl-node start [OPTIONS]\n\nFor more information, try '--help'.\n"},
      // Command words are matched exactly, case included.
      {{"governance", "Vote"},
       "error: unrecognized subcommand 'Vote'\n\n  tip: a similar subcommand exists: 'vote'\n\n"
       "Usage: vl-node governance <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"--", "start"},
       "error: unexpected argument 'start' found\n\n  tip: subcommand 'start' exists; to use it, remove the '--' "
       "before it\n\nUsage: vl-node <COMMAND>\n\nFor more information, try '--help'.\n"},
  };
  // Only the text is compared. The stream and status of usage errors are already checked above.
  for (const auto& c : cases) {
    const auto result = parse(c.words);
    // holds_alternative is asserted first so that the std::get on the next line cannot throw.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << joined(c.words);
    EXPECT_EQ(std::get<ParseExit>(result).text, c.text);
  }
}

// ---------------------------------------------------------------------------
// Help and version.

const std::string kStartHelp =
    "Start the blockchain node\n"
    "\n"
    "Usage: vl-node start [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -m, --max-tps <MAX_TPS>                      Maximum transactions per second [default: 10000]\n"
    "  -b, --max-block-size <MAX_BLOCK_SIZE>        Maximum block size in bytes [default: 1048576]\n"
    "  -c, --consensus-timeout <CONSENSUS_TIMEOUT>  Consensus timeout in milliseconds [default: 3000]\n"
    "      --enterprise                             Enable enterprise features\n"
    "      --compliance                             Enable compliance mode\n"
    "  -r, --rpc-port <RPC_PORT>                    JSON-RPC server port [default: 8081]\n"
    "      --bootstrap-peers <BOOTSTRAP_PEERS>      Bootstrap peer addresses (comma-separated multiaddrs)\n"
    "      --max-peers <MAX_PEERS>                  Maximum peer connections [default: 50]\n"
    "  -h, --help                                   Print help\n";

// The help of a nested command names the full path in its Usage line. Because --min-height is
// required, the line shows it and not [OPTIONS].
const std::string kPruneHelp =
    "Prune old blocks below a given height\n"
    "\n"
    "Usage: vl-node db prune --min-height <MIN_HEIGHT>\n"
    "\n"
    "Options:\n"
    "  -m, --min-height <MIN_HEIGHT>  Minimum block height to keep\n"
    "  -h, --help                     Print help\n";

// Options without a help text end at their value name. The description column is still aligned to
// the longest entry, which here is the -h line.
const std::string kProposeHelp =
    "Create a new proposal\n"
    "\n"
    "Usage: vl-node governance propose --title <TITLE> --description <DESCRIPTION>\n"
    "\n"
    "Options:\n"
    "  -t, --title <TITLE>\n"
    "  -d, --description <DESCRIPTION>\n"
    "  -h, --help                       Print help\n";

// The listed choices come from the help text only. The parse table above accepts any format
// string, such as "anything at all".
const std::string kStatusHelp =
    "Show node status\n"
    "\n"
    "Usage: vl-node status [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -f, --format <FORMAT>  Output format (json, table) [default: table]\n"
    "  -h, --help             Print help\n";

// The help command lists its arguments and has no -h line of its own.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: vl-node help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// One expected exit: the exact text, whether it goes to standard error, and the process status.
struct ExitCase {
  Args words;
  std::string text;
  bool to_stderr;
  int status;
};

// The same help text counts as an error when the user gave nothing to do, and as success when the
// user asked for it.
TEST(ParseCli, WritesHelpAndVersionTexts) {
  // The cases cover the bare command, a group without a subcommand, and a lone "--" (error, status
  // 2 on standard error). They then cover -h, --help, help, help <path> and <group> help <sub>
  // (standard output, status 0). In "-Vh" the version wins because -V comes first. Help also wins
  // over a missing required option, while an error that comes earlier in the words wins over a
  // later --help.
  const std::vector<ExitCase> cases = {
      // With nothing to do, the help is an error.
      {{}, kTopHelp, true, 2},
      {{"db"}, kDbHelp, true, 2},
      {{"--"}, kTopHelp, true, 2},
      // Asked for, it is not.
      {{"--help"}, kTopHelp, false, 0},
      {{"-h"}, kTopHelp, false, 0},
      {{"help"}, kTopHelp, false, 0},
      {{"-V"}, "vl-node 0.1.0\n", false, 0},
      {{"--version"}, "vl-node 0.1.0\n", false, 0},
      {{"-Vh"}, "vl-node 0.1.0\n", false, 0},
      {{"start", "--help"}, kStartHelp, false, 0},
      {{"help", "start"}, kStartHelp, false, 0},
      {{"start", "-m", "5", "-h"}, kStartHelp, false, 0},
      {{"status", "-h"}, kStatusHelp, false, 0},
      {{"db", "--help"}, kDbHelp, false, 0},
      {{"db", "help"}, kDbHelp, false, 0},
      {{"help", "db"}, kDbHelp, false, 0},
      {{"db", "prune", "--help"}, kPruneHelp, false, 0},
      {{"db", "help", "prune"}, kPruneHelp, false, 0},
      {{"help", "db", "prune"}, kPruneHelp, false, 0},
      {{"governance", "propose", "-h"}, kProposeHelp, false, 0},
      {{"help", "help"}, kHelpHelp, false, 0},
      // Help comes before the check for required options.
      {{"db", "prune", "-h"}, kPruneHelp, false, 0},
      // Arguments are read in order: an error before the help request wins.
      {{"start", "--bogus", "--help"},
       usage_error("unexpected argument '--bogus' found", "vl-node start [OPTIONS]"),
       true,
       2},
  };
  // Every case must end in a ParseExit. All three fields are compared against the table.
  for (const auto& c : cases) {
    const auto result = parse(c.words);
    const ParseExit* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr) << joined(c.words);
    EXPECT_EQ(exit->text, c.text) << joined(c.words);
    EXPECT_EQ(exit->to_stderr, c.to_stderr) << joined(c.words);
    EXPECT_EQ(exit->status, c.status) << joined(c.words);
  }
}

// Usage lines use the last path component of the program name. An empty name, or one ending in
// "/", leaves no component, so the name falls back to "vl-node".
TEST(ParseCli, UsageLinesNameTheProgramByItsFileName) {
  struct Case {
    std::string program;
    std::string usage;
  };
  for (const auto& c : std::vector<Case>{{"/usr/local/bin/my-node", "my-node db <COMMAND>"},
                                         {"relative/path/node2", "node2 db <COMMAND>"},
                                         {"", "vl-node db <COMMAND>"},
                                         {"/trailing/", "vl-node db <COMMAND>"}}) {
    // A bare "db" returns the db help as an error. Only its Usage line is searched for, with the
    // surrounding line feeds, so the name must stand alone on that line.
    const auto help = parse({"db"}, c.program);
    EXPECT_NE(std::get<ParseExit>(help).text.find("\nUsage: " + c.usage + "\n"), std::string::npos) << c.program;
  }
  // The version line keeps the program's own name.
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"}, "/opt/x")).text, "vl-node 0.1.0\n");
  // An error's usage line uses the file name too, so "/opt/x" gives "x start [OPTIONS]", while the
  // version line above stays "vl-node 0.1.0".
  EXPECT_EQ(std::get<ParseExit>(parse({"start", "-x"}, "/opt/x")).text,
            usage_error("unexpected argument '-x' found", "x start [OPTIONS]"));
  // Called directly with no words at all, not even a program name, the parser still gives the
  // top-level help.
  EXPECT_EQ(std::get<ParseExit>(parse_cli({})).text, kTopHelp);
}

// Each kind of exit text (help, version, group help, unknown subcommand, missing required option)
// must end in exactly one line feed. The last character must be '\n' and the one before it must
// not be.
TEST(ParseCli, EveryTextEndsWithALineFeed) {
  for (const Args& words : std::vector<Args>{{}, {"-V"}, {"help", "iot"}, {"iot"}, {"foo"}, {"backup"}}) {
    const auto result = parse(words);
    const std::string& text = std::get<ParseExit>(result).text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << joined(words);
    // This drops the final character and looks at the new last one, which catches a doubled line
    // feed at the end.
    EXPECT_NE(text.substr(0, text.size() - 1).back(), '\n') << joined(words);
  }
}

// ---------------------------------------------------------------------------
// The mapping onto Cli guards against the definition and the mapping drifting
// apart; these results cannot come out of a real parse.

TEST(CliFromMatches, ReportsWhatCannotBeMapped) {
  // cli_from_matches is fed hand-made matches that no real parse produces. It must still return a
  // usage error and not a Cli.
  struct Case {
    args::Matches matches;
    std::string message;
  };
  // In each Matches, the first part lists the command words and the second maps option names to
  // their values. The cases cover a missing or unknown subcommand at the top level and one level
  // down, a required value that is absent, and a value stored with the wrong type, here a uint64
  // under "format".
  const std::vector<Case> cases = {
      {{{}, {}}, "a subcommand is required but one was not provided"},
      {{{"db"}, {}}, "a subcommand is required but one was not provided"},
      {{{"nope"}, {}}, "the subcommand 'nope' wasn't recognized"},
      {{{"iot", "nope"}, {}}, "the subcommand 'nope' wasn't recognized"},
      {{{"db", "prune"}, {}}, "the following required argument was not provided: min_height"},
      {{{"status"}, {}}, "the following required argument was not provided: format"},
      {{{"status"}, {{"format", std::uint64_t{1}}}}, "mismatch between definition and access of `format`"},
  };
  // The usage line stays at the top level, "vl-node <COMMAND>", whatever the depth of the bad
  // match, and the error goes to standard error with status 2.
  for (const auto& c : cases) {
    const auto result = cli_from_matches(c.matches, "vl-node");
    const ParseExit* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr) << c.message;
    EXPECT_EQ(exit->text, usage_error(c.message, "vl-node <COMMAND>"));
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->to_stderr);
  }
}

// ---------------------------------------------------------------------------
// The integer reader behind every numeric option.

TEST(IntParse, ReadsSignedAndUnsignedDecimalsWithReasons) {
  // A nullopt expectation means the text must be rejected with the matching reason. A value means
  // it must parse to exactly that number.
  struct Case {
    std::string text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::string i64_reason;
    std::string u64_reason;
  };
  // The expected reasons are read from the parser's own constants, so these cases check which
  // reason is chosen and not its wording.
  const std::string digit(args::kInvalidDigit), empty(args::kEmptyNumber), large(args::kTooLarge),
      small(args::kTooSmall);
  // A sign is accepted for signed numbers only, so "-0" is 0 as an i64 but an invalid digit as a
  // u64. 9223372036854775808 is one past INT64_MAX, so it is too large as an i64 but fits a u64.
  // The first fault from the left decides the reason: "99999999999999999999x" overflows before the
  // x is reached, while "x9..." fails on its first character.
  const std::vector<Case> cases = {
      {"0", 0, 0, "", ""},
      {"+42", 42, 42, "", ""},
      {"-0", 0, std::nullopt, "", digit},
      {"-42", -42, std::nullopt, "", digit},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL, "", ""},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL, large, ""},
      {"-9223372036854775808", INT64_MIN, std::nullopt, "", digit},
      {"-9223372036854775809", std::nullopt, std::nullopt, small, digit},
      {"18446744073709551615", std::nullopt, UINT64_MAX, large, ""},
      {"18446744073709551616", std::nullopt, std::nullopt, large, large},
      {"", std::nullopt, std::nullopt, empty, empty},
      {"+", std::nullopt, std::nullopt, digit, digit},
      {"-", std::nullopt, std::nullopt, digit, digit},
      {"++1", std::nullopt, std::nullopt, digit, digit},
      {"1 ", std::nullopt, std::nullopt, digit, digit},
      {"1_000", std::nullopt, std::nullopt, digit, digit},
      {"１", std::nullopt, std::nullopt, digit, digit},  // a full-width digit is not a digit
      // The first fault from the left wins.
      {"99999999999999999999x", std::nullopt, std::nullopt, large, large},
      {"x99999999999999999999", std::nullopt, std::nullopt, digit, digit},
  };
  // Both readers run on every text, independently, so one table shows where their results differ.
  for (const auto& c : cases) {
    const auto i = args::parse_i64(c.text);
    const auto u = args::parse_u64(c.text);
    if (c.i64) {
      // The streamed error appears only on failure. It shows why a text that should be accepted
      // was rejected.
      ASSERT_TRUE(i.ok()) << c.text << ": " << i.error();
      EXPECT_EQ(*i, *c.i64) << c.text;
    } else {
      ASSERT_FALSE(i.ok()) << c.text;
      EXPECT_EQ(i.error(), c.i64_reason) << c.text;
    }
    if (c.u64) {
      ASSERT_TRUE(u.ok()) << c.text << ": " << u.error();
      EXPECT_EQ(*u, *c.u64) << c.text;
    } else {
      ASSERT_FALSE(u.ok()) << c.text;
      EXPECT_EQ(u.error(), c.u64_reason) << c.text;
    }
  }
}

}  // namespace
}  // namespace vl_node
