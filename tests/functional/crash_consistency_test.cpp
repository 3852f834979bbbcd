// A child process takes blocks through the intake and is killed with SIGKILL
// at random moments; every reopening must find a height that matches exactly
// the blocks stored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "storage/keys.h"
#include "storage/storage_manager.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"
#include "velmora.h"

extern char** environ;

namespace {

constexpr int kKeyFill = 11;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_child(const std::string& base_dir) {
  // Made before the fork: RocksDB's background threads outlive each node, and
  // one may hold the allocator's lock at the fork, which a child that
  // allocates before execve would wait for for ever.
  std::string program = VL_INTAKE_CHILD;
  std::string dir = base_dir;
  std::string fill = std::to_string(kKeyFill);
  char* const argv[] = {program.data(), dir.data(), fill.data(), nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }
  return Child{pid, fds[0]};
}

// Reads the child's announcements until it has accepted `wanted` blocks in
// this run; false when it stops or the deadline passes first.
bool wait_for_blocks(const Child& child, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int seen = 0;
  char buf[256];
  while (seen < wanted) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(child.out, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
  }
  return true;
}

// The store as a kill left it: height h, blocks 0..h all readable, nothing above.
void expect_consistent(const vl::test::TempDir& dir, std::uint64_t* height_out) {
  auto store = velmora::storage::StorageManager::open((dir.path() / ".rocksdb_master").string(), "master").value();
  const auto genesis = store.get_metadata("genesis_hash").value();
  const auto count = store.get_metadata("block_count").value();
  ASSERT_TRUE(genesis.has_value());
  ASSERT_TRUE(count.has_value());
  const auto height = velmora::storage::decode_block_count(*count);
  ASSERT_TRUE(height.has_value());
  std::uint64_t stored_blocks = 0;
  ASSERT_TRUE(store
                  .scan_prefix("blocks:",
                               [&](std::string_view) -> velmora::storage::StoreResult<void> {
                                 ++stored_blocks;
                                 return {};
                               })
                  .ok());
  ASSERT_EQ(stored_blocks, *height + 1);
  for (std::uint64_t i = 0; i <= *height; ++i) {
    const auto block = store.get_block(i);
    ASSERT_TRUE(block.ok()) << "block " << i << ": " << block.error().to_string();
    ASSERT_TRUE(block->has_value()) << "block " << i;
    ASSERT_EQ((*block)->index, i);
  }
  ASSERT_EQ(store.get_block(*height + 1).value(), std::nullopt);
  *height_out = *height;
}

TEST(CrashConsistency, HeightMatchesStoredBlocksAfterEveryKill) {
  vl::test::TempDir dir;
  // Printed so that a failing run can be replayed with VL_CRASH_SEED.
  const char* fixed = std::getenv("VL_CRASH_SEED");
  const std::uint32_t seed = fixed && *fixed ? static_cast<std::uint32_t>(std::stoul(fixed)) : std::random_device{}();
  std::printf("crash test seed: %u (replay with VL_CRASH_SEED=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uint64_t last_height = 0;
  constexpr int kKills = 25;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no));
    const Child child = start_child(dir.str());
    ASSERT_GT(child.pid, 0);
    const bool progressed = wait_for_blocks(child, std::uniform_int_distribution<int>(1, 40)(random));
    // Jitter places the kill anywhere inside the next intake, not only just
    // after an announcement.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.out);
    ASSERT_TRUE(progressed) << "the child stopped taking blocks";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    std::uint64_t height = 0;
    expect_consistent(dir, &height);
    if (HasFatalFailure()) return;
    EXPECT_GT(height, last_height);
    last_height = height;

    velmora::VelmoraOptions options;
    options.base_dir = dir.path();
    options.signing_key = vl::test::fixed_key(kKeyFill);
    auto node = velmora::Velmora::new_master(options);
    ASSERT_TRUE(node.ok()) << node.error().to_string();
    EXPECT_EQ((*node)->get_block_count(), height);
  }
}

}  // namespace
