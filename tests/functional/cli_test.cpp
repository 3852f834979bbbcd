// The vl-node program run as a user runs it: its command-line texts and exit
// statuses, the report commands' log lines, and the log filter and colour
// settings taken from the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vl_node_help.h"

namespace {

using Args = std::vector<std::string>;
using vl::test::kDbHelp;
using vl::test::kTopHelp;
using Env = std::map<std::string, std::optional<std::string>>;

// Holds one run of the program. Each standard-output line that starts with a timestamp is stored
// without it, and its timestamp goes to `timestamps` in the same order. Any other line is kept
// with a "(no timestamp) " prefix, so a comparison against expected lines fails and shows it.
struct NodeRun {
  vl::test::ProcessResult result;
  std::vector<std::string> lines;  // standard output, timestamps removed
  // Only lines that matched the layout add an entry here. When some lines lack a timestamp, its
  // indexes do not line up with those of `lines`.
  std::vector<std::string> timestamps;
};

// Builds the failure label from the arguments, with one space between words. While the text so far
// is empty no separator is added, so {"", "x"} gives "x". {"validate", "-b", ""} gives "validate
// -b " with a trailing space.
std::string joined(const Args& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// `getline` drops each newline and yields no empty element after a final newline. So "a\nb\n"
// gives two lines, "a\n\nb" gives three with an empty middle one, and "" gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs vl-node in a scratch directory with colour off and the default filter,
// unless `env` says otherwise. Each output line must start with a timestamp.
NodeRun run_node(const Args& args, Env env = {}) {
  // `try_emplace` inserts only when the key is absent, so a caller's own NO_COLOR or VL_LOG entry,
  // including `std::nullopt`, is kept. `std::nullopt` is the form the tests below label "unset".
  env.try_emplace("NO_COLOR", "1");
  env.try_emplace("VL_LOG", std::nullopt);
  // A fresh directory for every call, so the emptiness check after the run covers this run alone.
  vl::test::TempDir dir;
  NodeRun run;
  run.result = vl::test::run_process(VL_NODE_BINARY, args, {.working_dir = dir.str(), .env = env});
  // Only the commands that open the database may leave anything behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << joined(args);
  // Matches a UTC timestamp with six fractional digits followed by exactly one space. The rest of
  // the line goes to group 2. For "2025-01-01T00:00:00.000000Z  INFO vl_node: x", group 2 is "
  // INFO vl_node: x", keeping the second space that pads the level. The pattern is static, so it
  // is compiled once.
  static const std::regex line_layout(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) (.*)$)");
  for (const std::string& line : split_lines(run.result.out)) {
    std::smatch m;
    // `regex_match` needs the whole line to fit, so a line with colour codes before its timestamp
    // falls to the else branch.
    if (std::regex_match(line, m, line_layout)) {
      run.timestamps.push_back(m[1]);
      run.lines.push_back(m[2]);
    } else {
      run.lines.push_back("(no timestamp) " + line);
    }
  }
  return run;
}

// Removes only SGR sequences (ESC, '[', digits or semicolons, 'm'). Any other escape sequence
// stays in the text.
std::string strip_ansi(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}

// ---------------------------------------------------------------------------
// Help, version and usage errors: the parser's text on the right stream, the
// right status, and no command run (nothing logged).

TEST(NodeCommandLine, WritesHelpAndVersionToTheRightStream) {
  struct Case {
    Args args;
    std::string out;
    std::string err;
    int status;
  };
  // Explicit help and version requests go to standard output with status 0. A missing subcommand
  // prints the same help to standard error with status 2.
  const std::vector<Case> cases = {
      {{"--help"}, kTopHelp, "", 0},
      {{"help"}, kTopHelp, "", 0},
      {{"-V"}, "vl-node 0.1.0\n", "", 0},
      {{"--version"}, "vl-node 0.1.0\n", "", 0},
      {{}, "", kTopHelp, 2},
      {{"db"}, "", kDbHelp, 2},
      {{"db", "-h"}, kDbHelp, "", 0},
      {{"help", "db"}, kDbHelp, "", 0},
      {{"backup", "--help"},
       "Backup the database to a file\n\nUsage: vl-node backup --path <PATH>\n\nOptions:\n"
       "  -p, --path <PATH>  Output file path for the backup\n  -h, --help         Print help\n",
       "",
       0},
  };
  // Each case runs a separate process, and the joined arguments label any failure.
  for (const auto& c : cases) {
    const NodeRun run = run_node(c.args);
    EXPECT_EQ(run.result.out, c.out) << joined(c.args);
    EXPECT_EQ(run.result.err, c.err) << joined(c.args);
    EXPECT_EQ(run.result.exit_status, c.status) << joined(c.args);
  }
}

TEST(NodeCommandLine, RejectsInvalidCommandLinesWithStatusTwo) {
  struct Case {
    Args args;
    std::string message;  // after "error: "
    std::string usage;    // after "Usage: "
  };
  // The usage line shared by every `start` case below.
  const std::string start = "vl-node start [OPTIONS]";
  // The cases cover an unknown subcommand, a flag taken from another command, a missing value,
  // values outside the option's range, a non-numeric value, a value given to a switch, a repeated
  // option, missing required arguments and bytes that are not UTF-8. For `--max-tps`, 4294967296
  // is one above the largest value 4294967295 and is rejected.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "vl-node <COMMAND>"},
      {{"db", "vacuum"}, "unrecognized subcommand 'vacuum'", "vl-node db <COMMAND>"},
      {{"start", "--version"}, "unexpected argument '--version' found", start},
      {{"peers", "list", "--address", "x"}, "unexpected argument '--address' found", "vl-node peers list"},
      {{"start", "--rpc-port"}, "a value is required for '--rpc-port <RPC_PORT>' but none was supplied", start},
      {{"start", "--rpc-port", "70000"},
       "invalid value '70000' for '--rpc-port <RPC_PORT>': 70000 is not in 0..=65535",
       start},
      {{"start", "--rpc-port=-1"}, "invalid value '-1' for '--rpc-port <RPC_PORT>': -1 is not in 0..=65535", start},
      {{"start", "--max-tps", "4294967296"},
       "invalid value '4294967296' for '--max-tps <MAX_TPS>': 4294967296 is not in 0..=4294967295",
       start},
      {{"start", "-m", "lots"}, "invalid value 'lots' for '--max-tps <MAX_TPS>': invalid digit found in string", start},
      {{"start", "--enterprise=true"},
       "unexpected value 'true' for '--enterprise' found; no more were expected",
       start},
      {{"start", "--enterprise", "--enterprise"}, "the argument '--enterprise' cannot be used multiple times", start},
      {{"start", "-m", "1", "-m", "2"}, "the argument '--max-tps <MAX_TPS>' cannot be used multiple times", start},
      {{"backup"},
       "the following required arguments were not provided:\n  --path <PATH>",
       "vl-node backup --path <PATH>"},
      {{"db", "prune"},
       "the following required arguments were not provided:\n  --min-height <MIN_HEIGHT>",
       "vl-node db prune --min-height <MIN_HEIGHT>"},
      {{"iot", "register", "--id", "s1"},
       "the following required arguments were not provided:\n  --name <NAME>",
       "vl-node iot register --id <ID> --name <NAME>"},
      {{"backup", "-p", "\xff\xfe"},
       "invalid UTF-8 was detected in one or more arguments",
       "vl-node backup --path <PATH>"},
  };
  for (const auto& c : cases) {
    const NodeRun run = run_node(c.args);
    // The whole of standard error is rebuilt from the two pieces, so extra or missing blank lines
    // fail the test.
    EXPECT_EQ(run.result.err,
              "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n")
        << joined(c.args);
    EXPECT_EQ(run.result.out, "") << joined(c.args);
    EXPECT_EQ(run.result.exit_status, 2) << joined(c.args);
  }
}

// The usage line takes its program name from how the binary was invoked, while the version text
// keeps the fixed name.
TEST(NodeCommandLine, UsageLinesNameTheProgramAsInvoked) {
  vl::test::TempDir dir;
  const auto link = dir.path() / "my-node";
  // A symlink named my-node lets the binary run under another name.
  std::filesystem::create_symlink(VL_NODE_BINARY, link);
  // This calls `run_process` directly, with no scratch directory or environment defaults and no
  // check that nothing was left behind.
  const auto result = vl::test::run_process(link.string(), {"backup"});
  EXPECT_EQ(result.err,
            "error: the following required arguments were not provided:\n  --path <PATH>\n\n"
            "Usage: my-node backup --path <PATH>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(vl::test::run_process(link.string(), {"-V"}).out, "vl-node 0.1.0\n");
}

// ---------------------------------------------------------------------------
// The commands that only report: their exact lines (colour off, timestamps
// removed), nothing on standard error, status 0, and no database touched.

TEST(ReportCommands, WriteTheirEventsAndSucceed) {
  struct Case {
    Args args;
    std::vector<std::string> lines;
  };
  // `validate` logs the block id twice: first in debug form, quoted and wrapped in Some or shown
  // as None, then as plain text. The cases also cover an empty value and values holding a quote or
  // a line break.
  const std::vector<Case> cases = {
      {{"validate", "--block-id", "42"},
       {R"( INFO vl_node: Validating blocks block_id=Some("42") all=false)",
        " INFO vl_node: Validating specific block block_id=42"}},
      {{"validate", "--all", "-b", "7"},
       {R"( INFO vl_node: Validating blocks block_id=Some("7") all=true)",
        " INFO vl_node: Validating all pending blocks"}},
      {{"validate"},
       {" INFO vl_node: Validating blocks block_id=None all=false",
        " WARN vl_node: No block specified for validation; use --all or --block-id"}},
      {{"validate", "-b", ""},
       {R"( INFO vl_node: Validating blocks block_id=Some("") all=false)",
        " INFO vl_node: Validating specific block block_id="}},
      {{"validate", "-b", "abc"},
       {R"( INFO vl_node: Validating blocks block_id=Some("abc") all=false)",
        " INFO vl_node: Validating specific block block_id=abc"}},
      // A quote is escaped in the debug form and kept as is for display.
      {{"validate", "-b", "a\"b"},
       {R"( INFO vl_node: Validating blocks block_id=Some("a\"b") all=false)",
        " INFO vl_node: Validating specific block block_id=a\"b"}},
      {{"peers", "add", "--address", "/ip4/10.0.0.1/tcp/4001"},
       {" INFO vl_node: Adding peer address=/ip4/10.0.0.1/tcp/4001"}},
      {{"peers", "remove", "-a", "peer-1"}, {" INFO vl_node: Removing peer address=peer-1"}},
      {{"peers", "list"}, {" INFO vl_node: Listing peers", " INFO vl_node: No peers connected"}},
      // A line break typed into a value cannot start a line of its own.
      {{"peers", "add", "-a", "x\n2025-01-01T00:00:00.000000Z ERROR vl_node: forged"},
       {R"( INFO vl_node: Adding peer address=x\n2025-01-01T00:00:00.000000Z ERROR vl_node: forged)"}},
      {{"governance", "propose", "-t", "Raise gas", "-d", "Make blocks dearer"},
       {" INFO vl_node: Creating proposal title=Raise gas",
        " INFO vl_node: Proposal details description=Make blocks dearer"}},
      {{"governance", "vote", "-p", "7", "-v", "yes"}, {" INFO vl_node: Casting vote proposal_id=7 vote=yes"}},
      {{"governance", "list"}, {" INFO vl_node: Listing proposals active=false", " INFO vl_node: No proposals found"}},
      {{"governance", "list", "--active"},
       {" INFO vl_node: Listing proposals active=true", " INFO vl_node: No proposals found"}},
      {{"iot", "register", "--id", "s1", "--name", "Sensor"},
       {" INFO vl_node: Registering IoT device device_id=s1 name=Sensor"}},
      {{"iot", "list"}, {" INFO vl_node: Listing IoT devices", " INFO vl_node: No devices registered"}},
      {{"iot", "remove", "-i", "s1"}, {" INFO vl_node: Removing IoT device device_id=s1"}},
  };
  // Timestamps have a fixed width with the most significant field first, so the string comparison
  // below orders them the same way as the times they stand for.
  for (const auto& c : cases) {
    const NodeRun run = run_node(c.args);
    EXPECT_EQ(run.lines, c.lines) << joined(c.args);
    EXPECT_EQ(run.result.err, "") << joined(c.args);
    EXPECT_EQ(run.result.exit_status, 0) << joined(c.args);
    // Events of one run are written in order.
    for (std::size_t i = 1; i < run.timestamps.size(); ++i) EXPECT_LE(run.timestamps[i - 1], run.timestamps[i]);
  }
}

// ---------------------------------------------------------------------------
// The log filter (VL_LOG) and colour (NO_COLOR) through a real process.

TEST(LogSettings, FilterTakenFromTheEnvironment) {
  // These are the two lines `validate` with no arguments writes. Each filter case expects one of
  // their subsets.
  const std::string info = " INFO vl_node: Validating blocks block_id=None all=false";
  const std::string warn = " WARN vl_node: No block specified for validation; use --all or --block-id";
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> lines;
    std::string err;
  };
  // The filters tried include unset, empty, commas only, per-target directives, prefix matches, a
  // bad level and bytes that are not UTF-8. Only "info,vl_node=loud" is expected to write to
  // standard error.
  const std::vector<Case> cases = {
      {std::nullopt, {info, warn}, ""},
      // Set but empty: errors only.
      {"", {}, ""},
      {",,", {}, ""},
      {"vl_node=debug", {info, warn}, ""},
      // A directive for another target leaves vl_node uncovered.
      {"velmora::velmora=debug", {}, ""},
      {"vl_nodes=trace", {}, ""},
      // A path covers every target that begins with its text.
      {"vl_no=trace", {info, warn}, ""},
      {"vl=warn", {warn}, ""},
      {"error,v=info", {info, warn}, ""},
      {"info,vl_node=loud", {info, warn}, "ignoring `vl_node=loud`: "},
      {"warn", {warn}, ""},
      {"error", {}, ""},
      {"off", {}, ""},
      {"error,vl_node=warn", {warn}, ""},
      // Not valid UTF-8: as if unset.
      {"\xff", {info, warn}, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.filter ? "VL_LOG=" + *c.filter : "VL_LOG unset";
    // Only VL_LOG is given, so `run_node` still adds NO_COLOR=1 and each line can be compared as
    // plain text.
    const NodeRun run = run_node({"validate"}, {{"VL_LOG", c.filter}});
    EXPECT_EQ(run.lines, c.lines) << label;
    EXPECT_EQ(run.result.exit_status, 0) << label;
    // An empty `err` means standard error must be empty. Otherwise only the start of the notice is
    // fixed, and the rest of its text is not checked.
    if (c.err.empty()) {
      EXPECT_EQ(run.result.err, "") << label;
    } else {
      // One notice line naming the piece that was skipped.
      EXPECT_TRUE(run.result.err.starts_with(c.err)) << label << ": " << run.result.err;
      // The skipped piece must produce exactly one notice line.
      EXPECT_EQ(split_lines(run.result.err).size(), 1U) << label;
    }
  }
}

TEST(LogSettings, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // Colour is expected to be off only for the non-empty values "1" and "yes". An empty value, an
  // unset variable and "\xff" all expect colour.
  for (const auto& c :
       std::vector<Case>{{"1", false}, {"yes", false}, {"", true}, {std::nullopt, true}, {"\xff", true}}) {
    const std::string label = c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset";
    vl::test::TempDir dir;
    const auto result =
        vl::test::run_process(VL_NODE_BINARY, {"iot", "register", "--id", "s1", "--name", "Sensor"},
                              {.working_dir = dir.str(), .env = {{"NO_COLOR", c.no_color}, {"VL_LOG", std::nullopt}}});
    EXPECT_EQ(result.exit_status, 0) << label;
    // Colour is judged only by whether an ESC byte appears anywhere in the output.
    EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.colour) << label;
    // Colour only decorates: without its escape codes the line is the plain one.
    const auto lines = split_lines(strip_ansi(result.out));
    ASSERT_EQ(lines.size(), 1U) << label;
    // The "Z  INFO" suffix ties the plain line to the end of a timestamp without checking its
    // digits. The two spaces come from the padded level.
    EXPECT_TRUE(lines[0].ends_with("Z  INFO vl_node: Registering IoT device device_id=s1 name=Sensor")) << label;
  }
}

}  // namespace
