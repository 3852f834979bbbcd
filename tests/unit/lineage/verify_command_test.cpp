/*
 * Checks what the verify command and the verdict logger write to stdout, and what the sample
 * lineage check decides. Each run is captured with StdoutCapture, stripped of timestamps by
 * lines_without_timestamp and compared line by line, with kRule as the framing line around each
 * verdict. The fixture resets plain logging before and after every test, so the warn filter one
 * test installs cannot reach the others. The parametrised suite runs check_sample_lineage with two
 * fixed keys over several build hashes and expects the same partial result each time.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ed25519.h"
#include "tests/support/fixed_keys.h"
#include "tests/support/log_lines.h"
#include "tests/support/stdout_capture.h"
#include "verify_command.h"

namespace vl_node {
namespace {

using vl::test::fixed_key;

using ::testing::ElementsAre;

// Sixty '=' characters, the banner line printed before and after a verdict.
const std::string kRule(60, '=');

// Runs the command with stdout captured and returns its log lines without timestamps. The command
// must report success even when its verdict is the security warning, because the verdict travels
// only through the log.
std::vector<std::string> run_and_capture(const commands::Verify& command) {
  vl::test::StdoutCapture capture;
  const CommandResult result = run_verify(command);
  const std::string out = capture.take();
  EXPECT_TRUE(result.ok());
  return vl::test::lines_without_timestamp(out);
}

class VerifyCommand : public ::testing::Test {
 protected:
  void SetUp() override { vl::test::init_plain_logging(); }
  void TearDown() override { vl::test::init_plain_logging(); }
};

TEST_F(VerifyCommand, MismatchedBuildHashWritesTheSecurityWarning) {
  // The opening line is INFO, both rules are ERROR and the verdict lines are WARN; these levels
  // are what let the warn-filter test below still see the whole banner.
  EXPECT_THAT(
      run_and_capture({.project_name = "demo", .build_hash = "abc123"}),
      ElementsAre(" INFO vl_node: Initiating 4-Tier Lineage Verification... project=demo hash=abc123",
                  "ERROR vl_node: " + kRule,
                  " WARN vl_node: VERDICT: [SECURITY WARNING: Repository Spoofing or Hijacked Lineage Detected!]",
                  " WARN vl_node: Cryptographic signatures failed validation up to Root B_OO.",
                  "ERROR vl_node: " + kRule));
}

TEST_F(VerifyCommand, EmptyBuildHashWritesTheSecurityWarning) {
  const auto lines = run_and_capture({.project_name = "demo", .build_hash = ""});
  // An empty hash still gives the same five lines, with nothing after hash= on the first.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], " INFO vl_node: Initiating 4-Tier Lineage Verification... project=demo hash=");
  EXPECT_EQ(lines[2], " WARN vl_node: VERDICT: [SECURITY WARNING: Repository Spoofing or Hijacked Lineage Detected!]");
}

TEST_F(VerifyCommand, WarnFilterStillShowsTheWholeWarning) {
  // Under the warn filter the INFO opening line is dropped, and the remaining four lines come
  // through unchanged.
  vl::test::init_plain_logging("warn");
  const auto lines = run_and_capture({.project_name = "demo", .build_hash = "abc"});
  EXPECT_THAT(lines, ElementsAre("ERROR vl_node: " + kRule, ::testing::StartsWith(" WARN vl_node: VERDICT: "),
                                 ::testing::StartsWith(" WARN vl_node: Cryptographic"), "ERROR vl_node: " + kRule));
}

// The logger keeps control characters of caller text out of the output, in
// fields as in messages, so an escape in the project name cannot drive the
// operator's terminal.
TEST_F(VerifyCommand, EscapeInProjectNameIsWrittenEscaped) {
  const auto lines = run_and_capture({.project_name = "de\x1bmo", .build_hash = "h"});
  ASSERT_FALSE(lines.empty());
  // The escape byte 0x1b comes out as the four characters \x1b rather than as a raw control byte.
  EXPECT_EQ(lines[0], " INFO vl_node: Initiating 4-Tier Lineage Verification... project=de\\x1bmo hash=h");
}

TEST_F(VerifyCommand, ValidatedVerdictIsFourInfoEvents) {
  vl::test::StdoutCapture capture;
  // For a validated verdict the rules are logged at INFO rather than ERROR. The project name in
  // the inheritance track is escaped the same way as in fields.
  log_verdict(true, "Corvenna Foundation", "de\x1bmo");
  EXPECT_THAT(vl::test::lines_without_timestamp(capture.take()),
              ElementsAre(" INFO vl_node: " + kRule,
                          " INFO vl_node: VERDICT: [VALIDATED: Authentic Project Lineage by Original Creator]",
                          " INFO vl_node: Inheritance Track: Corvenna Foundation -> de\\x1bmo (Signed by Verified "
                          "Maintainer)",
                          " INFO vl_node: " + kRule));
}

struct SampleCase {
  const char* name;
  const char* build_hash;
};
// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SampleLineage : public ::testing::TestWithParam<SampleCase> {};

// Whatever the build hash, the tenant vouches for it (the child is signed over
// its tenant hash and project), while the root, which recorded the tenant
// before the tenant registered the build, no longer finds it.
TEST_P(SampleLineage, OnlyTheTenantLinkHolds) {
  const auto root_key = fixed_key(0x01);
  const auto tenant_key = fixed_key(0x02);
  // The build hashes differ across cases, but the keys 0x01 and 0x02 are fixed, so each case must
  // yield the same three link results.
  const LineageChecks checks =
      check_sample_lineage({.project_name = "demo", .build_hash = GetParam().build_hash}, root_key, tenant_key);
  EXPECT_FALSE(checks.child_consistent);
  EXPECT_TRUE(checks.tenant_vouches_child);
  EXPECT_FALSE(checks.root_vouches_tenant);
  // validated() is false here because two of the three links fail.
  EXPECT_FALSE(checks.validated());
}

// Test names come from each case's name, so every name must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(
    Verify, SampleLineage,
    ::testing::Values(SampleCase{"hex_hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                      SampleCase{"empty_hash", ""}, SampleCase{"free_text", "not a hash"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl_node
