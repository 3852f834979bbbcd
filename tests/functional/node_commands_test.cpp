// vl-node's database commands run as real processes in a scratch directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "velmora.h"

namespace {

using vl::test::ProcessOptions;
using vl::test::run_process;

// Runs vl-node with the scratch directory as its working directory. Colour is off and VL_LOG is
// removed from the environment, so the output is the plain default-filter text that the expected
// lines are written against.
vl::test::ProcessResult run_node(const vl::test::TempDir& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.working_dir = dir.str();
  options.env = {{"NO_COLOR", "1"}, {"VL_LOG", std::nullopt}};
  return run_process(VL_NODE_BINARY, args, options);
}

// Opens the same store in-process to read back the genesis hash the command printed. value() is
// taken without checking ok(), so this is only called after the command has exited 0 on that
// directory.
std::string stored_genesis(const vl::test::TempDir& dir) {
  velmora::VelmoraOptions options;
  options.base_dir = dir.path();
  return velmora::Velmora::new_master(options).value()->genesis_hash();
}

// Each case lists the exact output lines with timestamps stripped, and "{genesis}" stands for the
// stored hash. The format value is matched case-sensitively: "--format json" gives the JSON line,
// while "-f JSON" echoes format=JSON but prints the table line.
TEST(NodeCommandsProcess, PrintExactlyTheirEvents) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"status"},
       {" INFO vl_node: Showing node status format=table",
        " INFO vl_node: Node status version=\"1.2.0\" status=\"Running\" blocks=0 genesis={genesis}"}},
      {{"status", "--format", "json"},
       {" INFO vl_node: Showing node status format=json",
        " INFO vl_node: Node status (JSON) status=\"running\" version=\"1.2.0\" blocks=0 genesis={genesis}"}},
      {{"status", "-f", "JSON"},
       {" INFO vl_node: Showing node status format=JSON",
        " INFO vl_node: Node status version=\"1.2.0\" status=\"Running\" blocks=0 genesis={genesis}"}},
      {{"backup", "--path", "backup.bin"},
       {" INFO vl_node: Backing up database path=backup.bin",
        " INFO vl_node: Backup complete backup_id=stub block_height=0 size_bytes=0 timestamp=0"}},
      {{"restore", "-p", "missing.bin"},
       {" INFO vl_node: Restoring database from backup path=missing.bin",
        " INFO vl_node: Restore complete backup_id=stub block_height=0 timestamp=0"}},
      {{"db", "compact"}, {" INFO vl_node: Running database compaction", " INFO vl_node: Compaction complete"}},
      {{"db", "stats"},
       {" INFO vl_node: Showing storage statistics", " INFO vl_node: Storage statistics total_entries=0 tree_count=0",
        " INFO vl_node: Block height block_height=0"}},
      {{"db", "prune", "--min-height", "100"},
       {" INFO vl_node: Pruning old blocks min_height=100", " INFO vl_node: Prune complete pruned=0"}},
  };
  for (const auto& c : cases) {
    // The trace label is the command plus its second argument, e.g. "db stats" or "status
    // --format".
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A fresh directory per case, so the first run of each case always creates a new store.
    vl::test::TempDir dir;
    // Twice: the second run reuses the store and reports the same.
    for (int run = 0; run < 2; ++run) {
      const auto result = run_node(dir, c.args);
      ASSERT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      const std::string genesis = stored_genesis(dir);
      std::vector<std::string> expected;
      for (std::string line : c.lines) {
        // 9 is the length of "{genesis}", so exactly the placeholder is swapped for the hash.
        if (auto at = line.find("{genesis}"); at != std::string::npos) line.replace(at, 9, genesis);
        expected.push_back(line);
      }
      EXPECT_EQ(vl::test::lines_without_timestamp(result.out), expected);
    }
    // The store directory is left behind by every command, even a restore from a missing file. The
    // backup reports a stub id and size 0 and writes no backup.bin.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".rocksdb_master"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "backup.bin"));
  }
}

// A regular file at the store's path makes the open fail. Commands that log before opening print
// that one line, and the db commands print nothing. All exit 1 with the quoted error on stderr.
TEST(NodeCommandsProcess, UnopenableStoreEndsWithTheErrorLine) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"status"}, {" INFO vl_node: Showing node status format=table"}},
      {{"backup", "--path", "b"}, {" INFO vl_node: Backing up database path=b"}},
      {{"restore", "--path", "b"}, {" INFO vl_node: Restoring database from backup path=b"}},
      {{"db", "compact"}, {}},
      {{"db", "stats"}, {}},
      {{"db", "prune", "--min-height", "1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    vl::test::TempDir dir;
    // The file takes the name the store directory needs, so the store cannot be created there.
    std::ofstream(dir.path() / ".rocksdb_master") << "in the way";
    const auto result = run_node(dir, c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(vl::test::lines_without_timestamp(result.out), c.lines);
    EXPECT_THAT(result.err, ::testing::StartsWith("Error: \"master Velmora creation failed: Database error: "
                                                  "Failed to open dynamic RocksDB: "));
    EXPECT_THAT(result.err, ::testing::EndsWith("\"\n"));
  }
}

}  // namespace
