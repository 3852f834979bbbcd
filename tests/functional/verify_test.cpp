// Runs `vl-node verify` as a process.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sixty '=' characters: the rule printed above and below the verdict.
const std::string kRule(60, '=');

// Runs `vl-node verify` with `args` placed after the subcommand. NO_COLOR=1 keeps colour codes out
// of the captured lines, and `filter` is passed to VL_LOG as it stands.
vl::test::ProcessResult run_verify(const std::vector<std::string>& args,
                                   const std::optional<std::string>& filter = std::nullopt) {
  vl::test::ProcessOptions options;
  options.env["NO_COLOR"] = "1";
  options.env["VL_LOG"] = filter;
  std::vector<std::string> full{"verify"};
  full.insert(full.end(), args.begin(), args.end());
  return vl::test::run_process(VL_NODE_BINARY, full, options);
}

// The verdict lines that follow the first line. Levels are right-aligned to five characters, which
// is why WARN carries a leading space and ERROR does not.
const std::vector<std::string> kWarning = {
    "ERROR vl_node: " + kRule,
    " WARN vl_node: VERDICT: [SECURITY WARNING: Repository Spoofing or Hijacked Lineage Detected!]",
    " WARN vl_node: Cryptographic signatures failed validation up to Root B_OO.",
    "ERROR vl_node: " + kRule,
};

// One way of calling verify: a name for the test, the arguments, and the exact INFO line expected
// first.
struct VerifyCase {
  const char* name;
  std::vector<std::string> args;
  std::string first_line;
};
// gtest prints a failing parameter through this, so a failure names the case rather than dumping
// its bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyProcess : public ::testing::TestWithParam<VerifyCase> {};

// A successful run writes nothing to stderr and exactly the case's first line followed by the four
// verdict lines.
TEST_P(VerifyProcess, WritesTheWarningVerdictAndSucceeds) {
  const auto result = run_verify(GetParam().args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  std::vector<std::string> expected{GetParam().first_line};
  expected.insert(expected.end(), kWarning.begin(), kWarning.end());
  EXPECT_EQ(vl::test::lines_without_timestamp(result.out), expected);
}

// The lambda names each instance after its case, so every name must be unique and made only of
// letters, digits and underscores. In the last case the ESC byte 0x1b comes out as the four
// characters `\x1b`.
INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyProcess,
    ::testing::Values(VerifyCase{"long_options",
                                 {"--project-name", "demo", "--build-hash", "abc123"},
                                 " INFO vl_node: Initiating 4-Tier Lineage Verification... project=demo hash=abc123"},
                      VerifyCase{"short_options_and_equals",
                                 {"-p", "demo", "--build-hash=deadbeef"},
                                 " INFO vl_node: Initiating 4-Tier Lineage Verification... project=demo hash=deadbeef"},
                      VerifyCase{"empty_build_hash",
                                 {"--project-name", "demo", "--build-hash", ""},
                                 " INFO vl_node: Initiating 4-Tier Lineage Verification... project=demo hash="},
                      VerifyCase{"escape_in_project_name",
                                 {"--project-name", "de\x1bmo", "-b", "h"},
                                 " INFO vl_node: Initiating 4-Tier Lineage Verification... project=de\\x1bmo hash=h"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the warn level the INFO line is filtered out, while the WARN and ERROR lines of the verdict
// all remain.
TEST(VerifyProcessFilter, WarnLevelStillShowsTheWholeVerdict) {
  const auto result = run_verify({"--project-name", "demo", "--build-hash", "abc"}, "warn");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(vl::test::lines_without_timestamp(result.out), kWarning);
}

// Run in a fresh temporary directory, which must still be empty afterwards: verify creates no
// store there.
TEST(VerifyProcessFilter, TouchesNoDatabase) {
  vl::test::TempDir dir;
  vl::test::ProcessOptions options;
  options.working_dir = dir.str();
  options.env["NO_COLOR"] = "1";
  const auto result = vl::test::run_process(VL_NODE_BINARY, {"verify", "-p", "demo", "-b", "abc"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
