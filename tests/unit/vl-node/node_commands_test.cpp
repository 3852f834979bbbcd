/*
 * Checks the node's command runners by the log lines each one writes, using a fresh temporary
 * directory for every case. capture wraps a command so its result and its timestamp-free log lines
 * come back together. in points the store options at the directory. genesis_of opens that
 * directory's store again afterwards to learn the hash that the expected lines mention. The cases
 * cover a first run, a stored height read back, a store that cannot be opened, and two opens of
 * one directory.
 */
#include "node_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "create_velmora.h"
#include "log_lines.h"
#include "tests/support/temp_dir.h"

namespace vl_node {
namespace {

// The lines a command logged, each without its timestamp.
struct CommandRun {
  // Set inside the logged callback, so it holds the command's result once capture returns.
  CommandResult result;
  std::vector<std::string> lines;
};

template <typename F>
CommandRun capture(F&& command) {
  CommandRun run;
  // The lines come back from logged, while the result is written by reference as a side effect of
  // the command running.
  run.lines = test::logged([&] { run.result = command(); });
  return run;
}

velmora::VelmoraOptions in(const vl::test::TempDir& dir) {
  velmora::VelmoraOptions options;
  options.base_dir = dir.path();
  return options;
}

std::string genesis_of(const vl::test::TempDir& dir) {
  // Called only after the command has returned, so the command must already have let go of the
  // store for this open to succeed.
  return velmora::Velmora::new_master(in(dir)).value()->genesis_hash();
}

TEST(NodeCommands, EachCommandLogsExactlyItsEvents) {
  struct Case {
    std::string name;
    std::function<CommandResult(const velmora::VelmoraOptions&)> run;
    std::vector<std::string> lines;  // "{genesis}" stands for the genesis hash
  };
  const std::vector<Case> cases = {
      {"status",
       [](auto& o) { return run_status({"table"}, o); },
       {" INFO vl_node: Showing node status format=table",
        " INFO vl_node: Node status version=\"1.2.0\" status=\"Running\" blocks=0 genesis={genesis}"}},
      {"status json",
       [](auto& o) { return run_status({"json"}, o); },
       {" INFO vl_node: Showing node status format=json",
        " INFO vl_node: Node status (JSON) status=\"running\" version=\"1.2.0\" blocks=0 genesis={genesis}"}},
      {"status JSON is the table form",
       [](auto& o) { return run_status({"JSON"}, o); },
       {" INFO vl_node: Showing node status format=JSON",
        " INFO vl_node: Node status version=\"1.2.0\" status=\"Running\" blocks=0 genesis={genesis}"}},
      {"backup",
       [](auto& o) { return run_backup({"out/backup.bin"}, o); },
       {" INFO vl_node: Backing up database path=out/backup.bin",
        " INFO vl_node: Backup complete backup_id=stub block_height=0 size_bytes=0 timestamp=0"}},
      {"restore",
       [](auto& o) { return run_restore({"missing.bin"}, o); },
       {" INFO vl_node: Restoring database from backup path=missing.bin",
        " INFO vl_node: Restore complete backup_id=stub block_height=0 timestamp=0"}},
      {"db compact",
       [](auto& o) { return run_db({db::Compact{}}, o); },
       {" INFO vl_node: Running database compaction", " INFO vl_node: Compaction complete"}},
      {"db stats",
       [](auto& o) { return run_db({db::Stats{}}, o); },
       {" INFO vl_node: Showing storage statistics", " INFO vl_node: Storage statistics total_entries=0 tree_count=0",
        " INFO vl_node: Block height block_height=0"}},
      {"db prune",
       [](auto& o) { return run_db({db::Prune{100}}, o); },
       {" INFO vl_node: Pruning old blocks min_height=100", " INFO vl_node: Prune complete pruned=0"}},
  };
  // Each case gets its own directory, so every run starts with no store and a height of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    const CommandRun run = capture([&] { return c.run(in(dir)); });
    ASSERT_TRUE(run.result.ok());
    // Reopening the same directory yields the genesis hash the command logged, as
    // CommandsShareOneStoreAndGenesis checks.
    const std::string genesis = genesis_of(dir);
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      // 9 is the length of "{genesis}". Only the first occurrence in a line is replaced, which is
      // enough because each expected line holds at most one.
      if (auto at = line.find("{genesis}"); at != std::string::npos) line.replace(at, 9, genesis);
      expected.push_back(line);
    }
    EXPECT_EQ(run.lines, expected);
    // Every command, backup and restore included, leaves the store directory under base_dir.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".rocksdb_master"));
    // The backup path "out/backup.bin" does not lead to any "out" entry appearing in base_dir.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
  }
}

TEST(NodeCommands, StatusReportsTheStoredHeight) {
  vl::test::TempDir dir;
  {
    auto store = velmora::Velmora::new_master(in(dir)).value();
    // The eight bytes are the count 7 in little-endian order, as the expected block_height=7
    // shows. The inner scope closes the store so the command can open it.
    ASSERT_TRUE(store->storage().save_metadata("block_count", std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}).ok());
  }
  const CommandRun run = capture([&] { return run_db({db::Stats{}}, in(dir)); });
  // db stats logs three lines, and the third carries the height read from this metadata.
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[2], " INFO vl_node: Block height block_height=7");
}

TEST(NodeCommands, UnopenableStoreFailsAfterTheFirstEventOrBeforeAny) {
  struct Case {
    std::string name;
    std::function<CommandResult(const velmora::VelmoraOptions&)> run;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"status", [](auto& o) { return run_status({"table"}, o); }, {" INFO vl_node: Showing node status format=table"}},
      {"backup", [](auto& o) { return run_backup({"b"}, o); }, {" INFO vl_node: Backing up database path=b"}},
      {"restore",
       [](auto& o) { return run_restore({"b"}, o); },
       {" INFO vl_node: Restoring database from backup path=b"}},
      {"db compact", [](auto& o) { return run_db({db::Compact{}}, o); }, {}},
      {"db stats", [](auto& o) { return run_db({db::Stats{}}, o); }, {}},
      {"db prune", [](auto& o) { return run_db({db::Prune{1}}, o); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    // A plain file where the store directory belongs makes every open fail.
    std::ofstream(dir.path() / ".rocksdb_master") << "in the way";
    const CommandRun run = capture([&] { return c.run(in(dir)); });
    ASSERT_FALSE(run.result.ok());
    EXPECT_THAT(
        run.result.error(),
        ::testing::StartsWith("master Velmora creation failed: Database error: Failed to open dynamic RocksDB: "));
    // status, backup and restore log their first event before opening the store. The db
    // subcommands open it before logging anything, so their lists are empty.
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST(NodeCommands, CommandsShareOneStoreAndGenesis) {
  vl::test::TempDir dir;
  auto first = create_velmora(in(dir));
  ASSERT_TRUE(first.ok());
  const std::string genesis = (*first)->genesis_hash();
  // Overwriting the result with an error releases the first store, so the second open of the same
  // directory can succeed.
  first = vl::Err(std::string("dropped"));
  auto second = create_velmora(in(dir));
  ASSERT_TRUE(second.ok());
  // The genesis hash survives the reopen rather than being made anew.
  EXPECT_EQ((*second)->genesis_hash(), genesis);
}

}  // namespace
}  // namespace vl_node
