// Key checks committed in groups, on a real database file: each check of a
// group must end as if its statements had committed alone, whatever another
// check of the group meets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/api_keys.h"
#include "db/database.h"
#include "db/key_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vl_api {
namespace {

using Outcome = KeyCheck::Outcome;

class KeyChecks : public ::testing::Test {
 protected:
  void SetUp() override { open("keys.db"); }
  // A lane is let go on the writer's thread once its last group is answered,
  // and the database's last handle with it, which waits for no thread. The
  // test waits until its lanes are gone, so that the fixture lets go of the
  // last handle here, which waits for every pool thread: otherwise the
  // process could end while they still hold what they allocated.
  void TearDown() override {
    const auto gone = [&] {
      return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane.expired(); });
    };
    EXPECT_TRUE(vl::test::wait_until(gone, std::chrono::seconds(30))) << "a key-check lane outlived its test";
    db_.reset();
  }
  std::shared_ptr<KeyCheckLane> make_lane(std::size_t max_group = KeyCheckLane::kMaxGroup) {
    auto lane = KeyCheckLane::create(*db_, max_group);
    EXPECT_TRUE(lane);
    lanes_.push_back(*lane);
    return *lane;
  }
  void open(const std::string& file, PoolOptions options = {}) {
    db_.reset();
    auto connected = Database::connect((dir_.path() / file).string(), options);
    ASSERT_TRUE(connected) << connected.error().to_string();
    db_.emplace(std::move(connected).value());
  }
  template <typename Work>
  auto on_connection(Work work) {
    return db_->run_blocking(std::move(work));
  }
  // Issues a key named `name` and gives its digest.
  std::string issue(const std::string& name, ApiTier tier = ApiTier::Free) {
    auto created = on_connection([&](Connection& c) { return insert_api_key(c, name, tier, "live"); });
    EXPECT_TRUE(created);
    return key_digest(created->key);
  }
  void execute(const std::string& sql) {
    auto done = on_connection([&](Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Today's stored count of the key named `name`; 0 when it has no row.
  std::int64_t stored_count(const std::string& name) {
    auto count = on_connection([&](Connection& c) -> vl::Result<std::int64_t, DbError> {
      auto select = c.prepare(
          "SELECT COALESCE(SUM(request_count), 0) FROM daily_usage JOIN api_keys ON api_keys.id = api_key_id "
          "WHERE api_keys.name = ?");
      if (!select) return vl::Err(std::move(select).error());
      select->bind(1, std::string_view(name));
      auto row = select->step();
      if (!row) return vl::Err(std::move(row).error());
      return select->column_int64(0);
    });
    EXPECT_TRUE(count);
    return count ? *count : -1;
  }
  bool was_used(const std::string& name) {
    auto used = on_connection([&](Connection& c) -> vl::Result<bool, DbError> {
      auto select = c.prepare("SELECT last_used_at IS NOT NULL FROM api_keys WHERE name = ?");
      if (!select) return vl::Err(std::move(select).error());
      select->bind(1, std::string_view(name));
      auto row = select->step();
      if (!row) return vl::Err(std::move(row).error());
      return select->column_int64(0) != 0;
    });
    EXPECT_TRUE(used);
    return used && *used;
  }

  vl::test::TempDir dir_;
  std::optional<Database> db_;
  std::vector<std::weak_ptr<KeyCheckLane>> lanes_;
};

// Keys a, b and c checked in one group, b's statements made to fail in each
// of the ways a statement can; the same whether b and c were there from the
// start or joined while a's statements ran. Each check is told what it found
// while the transaction is still open, after the group has stopped growing,
// and only in the transaction that goes on to commit.
TEST_F(KeyChecks, AFailingStatementTouchesOnlyItsOwnCheck) {
  struct Case {
    const char* name;
    const char* fault;  // SQL run before the group
    Outcome outcomes[3];
    const char* error;  // in the failed checks' error texts
    std::int64_t counts[3];
    bool used[3];
    int told[3];  // times each was told before the commit
  } const cases[] = {
      {"no fault",
       "",
       {Outcome::Passed, Outcome::Passed, Outcome::Passed},
       "",
       {1, 1, 1},
       {true, true, true},
       {1, 1, 1}},
      {"b's last_used_at update fails",
       "CREATE TRIGGER fault BEFORE UPDATE ON api_keys WHEN OLD.name = 'b' BEGIN SELECT RAISE(ABORT, 'touch refused'); "
       "END",
       {Outcome::Passed, Outcome::ValidateFailed, Outcome::Passed},
       "touch refused",
       {1, 0, 1},
       {true, false, true},
       {1, 1, 1}},
      {"b's count fails; its update stays",
       "CREATE TRIGGER fault BEFORE INSERT ON daily_usage WHEN NEW.api_key_id = (SELECT id FROM api_keys WHERE name = "
       "'b') BEGIN SELECT RAISE(ABORT, 'count refused'); END",
       {Outcome::Passed, Outcome::CountFailed, Outcome::Passed},
       "count refused",
       {1, 0, 1},
       {true, true, true},
       {1, 1, 1}},
      {"b's failure ends the transaction; a runs again, once, and is told only then",
       "CREATE TRIGGER fault BEFORE UPDATE ON api_keys WHEN OLD.name = 'b' BEGIN SELECT RAISE(ROLLBACK, 'all undone'); "
       "END",
       {Outcome::Passed, Outcome::ValidateFailed, Outcome::Passed},
       "all undone",
       {1, 0, 1},
       {true, false, true},
       {1, 0, 1}},
      {"the commit fails: every check fails, nothing stays",
       "CREATE TABLE dangling (key_id INTEGER REFERENCES api_keys(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER fault AFTER UPDATE ON api_keys WHEN NEW.name = 'b' BEGIN INSERT INTO dangling VALUES (999); END",
       {Outcome::ValidateFailed, Outcome::ValidateFailed, Outcome::ValidateFailed},
       "FOREIGN KEY constraint failed",
       {0, 0, 0},
       {false, false, false},
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", b and c joining late" : ""));
      open(std::string(c.name) + (late ? " late" : "") + ".db");
      const std::string digests[] = {issue("a"), issue("b"), issue("c")};
      if (*c.fault) execute(c.fault);
      int asked = 0;
      const MoreKeyChecks more = [&](std::vector<std::string>& more_digests) -> std::size_t {
        if (!late || asked++ > 0) return 0;
        more_digests.insert(more_digests.end(), digests + 1, digests + 3);
        return 2;
      };
      int commits = 0;
      int told[3] = {};
      auto results = on_connection([&](Connection& conn) -> vl::Result<std::vector<KeyCheck>, DbError> {
        const auto count_commit = [](void* n) {
          ++*static_cast<int*>(n);
          return 0;  // go on with the commit
        };
        sqlite3_commit_hook(conn.handle(), count_commit, &commits);
        const KeyCheckRan ran = [&](std::size_t i, const KeyCheck&) {
          EXPECT_EQ(sqlite3_get_autocommit(conn.handle()), 0) << "told outside the transaction";
          if (late) {
            EXPECT_EQ(asked, 2) << "told before the group stopped growing";
          }
          ++told[i];
        };
        auto checked = run_key_checks(conn, {digests, digests + (late ? 1 : 3)}, more, ran);
        sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
        return checked;
      });
      ASSERT_TRUE(results);
      ASSERT_EQ(results->size(), 3u);
      // All three in one commit.
      if (!*c.fault) {
        EXPECT_EQ(commits, 1);
      }
      const char* names[] = {"a", "b", "c"};
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const KeyCheck& check = (*results)[i];
        EXPECT_EQ(check.outcome, c.outcomes[i]);
        if (check.outcome == Outcome::Passed) {
          EXPECT_EQ(check.count, 1);
          ASSERT_TRUE(check.record);
          EXPECT_EQ(check.record->name, names[i]);
        } else {
          EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
        }
        EXPECT_EQ(stored_count(names[i]), c.counts[i]);
        EXPECT_EQ(was_used(names[i]), c.used[i]);
        EXPECT_EQ(told[i], c.told[i]);
      }
      // The connection is left outside any transaction: the next group begins.
      auto again = on_connection([&](Connection& conn) -> vl::Result<std::vector<KeyCheck>, DbError> {
        return run_key_checks(conn, {digests, digests + 1});
      });
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)[0].outcome, Outcome::Passed) << (*again)[0].error;
    }
  }
}

// One key checked several times in one group: each check sees the count its
// own statements left, in arrival order; unknown keys count nothing.
TEST_F(KeyChecks, ChecksOfOneGroupCountInArrivalOrder) {
  const std::string a = issue("a");
  const std::string digests[] = {a, key_digest("vl_live_unknown"), a, a};
  auto results = on_connection([&](Connection& conn) -> vl::Result<std::vector<KeyCheck>, DbError> {
    return run_key_checks(conn, {std::begin(digests), std::end(digests)});
  });
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].count, 1);
  EXPECT_EQ((*results)[1].outcome, Outcome::NotFound);
  EXPECT_EQ((*results)[2].count, 2);
  EXPECT_EQ((*results)[3].count, 3);
  EXPECT_EQ(stored_count("a"), 3);
}

// Through the lane, from several threads at once and past one group's cap:
// every check is answered once, and the stored count is the number of checks.
TEST_F(KeyChecks, TheLaneAnswersEveryCheckAndCountsEachOnce) {
  issue("bulk", ApiTier::Enterprise);
  auto created = on_connection([&](Connection& c) { return insert_api_key(c, "free", ApiTier::Free, "live"); });
  ASSERT_TRUE(created);
  const std::string key = created->key;
  auto lane = make_lane(16);
  constexpr int kThreads = 4, kEach = 75;
  std::mutex mutex;
  std::vector<std::int64_t> counts;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        lane->check(key, [&](KeyCheck check) {
          std::lock_guard lock(mutex);
          counts.push_back(check.outcome == Outcome::Passed ? check.count : -1);
          ++answered;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  vl::test::wait_until([&] { return answered == kThreads * kEach; }, std::chrono::seconds(60));
  ASSERT_EQ(answered, kThreads * kEach);
  std::sort(counts.begin(), counts.end());
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(counts[i], i + 1);
  EXPECT_EQ(stored_count("free"), kThreads * kEach);
}

// The lane writes through a connection of its own: readers that hold every
// connection of the pool do not hold up a key check.
TEST_F(KeyChecks, ChecksAreAnsweredWhileReadersHoldThePool) {
  auto created = on_connection([&](Connection& c) { return insert_api_key(c, "k", ApiTier::Free, "live"); });
  ASSERT_TRUE(created);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  std::vector<std::future<void>> readers;
  for (int i = 0; i < 5; ++i) {  // the pool's every connection
    auto left = std::make_shared<std::promise<void>>();
    readers.push_back(left->get_future());
    db_->run(
        [&](Connection&) -> vl::Result<void, DbError> {
          std::unique_lock lock(mutex);
          ++inside;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          return {};
        },
        [left](vl::Result<void, DbError>) { left->set_value(); });
  }
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 5; }));
  }
  auto lane = make_lane();
  auto answered = std::make_shared<std::promise<KeyCheck>>();
  auto answer = answered->get_future();
  lane->check(created->key, [answered](KeyCheck check) { answered->set_value(std::move(check)); });
  const bool in_time = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release();
  for (auto& r : readers) r.get();
  ASSERT_TRUE(in_time) << "the check waited for a reader's connection";
  const KeyCheck check = answer.get();
  EXPECT_EQ(check.outcome, Outcome::Passed) << check.error;
  EXPECT_EQ(check.count, 1);
}

// Checks that never stop coming still leave the lane's other writers a turn.
TEST_F(KeyChecks, AnotherWriterGetsItsTurnWhileChecksKeepComing) {
  auto created = on_connection([&](Connection& c) { return insert_api_key(c, "busy", ApiTier::Enterprise, "live"); });
  ASSERT_TRUE(created);
  const std::string key = created->key;
  auto lane = make_lane(4);
  std::atomic<bool> feeding{true};
  std::atomic<int> outstanding{0};
  std::atomic<int> answered{0};
  // Each answer sends the next check while feeding lasts, so some always wait.
  std::function<void()> send = [&] {
    ++outstanding;
    lane->check(key, [&](KeyCheck) {
      ++answered;
      if (feeding) send();
      --outstanding;
    });
  };
  for (int i = 0; i < 16; ++i) send();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  std::promise<bool> written;
  auto was_written = written.get_future();
  create_api_key(*db_, "other", ApiTier::Free, "live",
                 [&written](vl::Result<CreatedKey, DbError> r) { written.set_value(r.ok()); });
  const bool in_time = was_written.wait_until(deadline) == std::future_status::ready;
  const int answered_before = answered;
  feeding = false;
  while (outstanding > 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
    std::this_thread::yield();
  }
  ASSERT_EQ(outstanding, 0);
  ASSERT_TRUE(in_time) << "the key was not written while checks kept coming";
  EXPECT_TRUE(was_written.get());
  EXPECT_GE(answered_before, 64);
}

// Lets a test hold a database thread where it likes until it opens.
class Hold {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_inside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return inside_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool open_ = false;
};

// What the checks of a test were told, and which were let go unanswered.
struct Answers {
  struct Dropped {
    Answers* answers;
    std::size_t index;
    bool armed = true;
    Dropped(Answers* a, std::size_t i) : answers(a), index(i) {}
    Dropped(Dropped&& other) noexcept : answers(other.answers), index(other.index) { other.armed = false; }
    ~Dropped() {
      if (armed) answers->note(index, std::nullopt);
    }
  };
  explicit Answers(std::size_t n) : got(n) {}
  void note(std::size_t i, std::optional<KeyCheck> check) {
    const std::lock_guard lock(mutex);
    if (got[i]) {
      ++extra;
      return;
    }
    got[i] = check ? std::optional<std::optional<KeyCheck>>(std::move(check))
                   : std::optional<std::optional<KeyCheck>>(std::optional<KeyCheck>());
  }
  // Its `done`: an answer is noted as such, a `done` let go without one as none.
  KeyCheckLane::Done done(std::size_t i, bool throws = false) {
    return [this, i, throws, dropped = std::make_shared<Dropped>(this, i)](KeyCheck check) {
      dropped->armed = false;
      note(i, std::move(check));
      if (throws) throw std::runtime_error("answer broke");
    };
  }
  bool all_settled() {
    const std::lock_guard lock(mutex);
    return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); });
  }
  std::mutex mutex;
  // Per check: nothing yet; nullopt inside when let go unanswered; else the answer.
  std::vector<std::optional<std::optional<KeyCheck>>> got;
  int extra = 0;  // answers after the first
};

// A group's work that throws, before its commit or after it, stops neither
// the lane nor leaves its transaction open. Before the commit nothing of the
// group was written, and its checks end unanswered, as a failing handler's
// requests do; after it, every check but the one whose answer threw gets
// what it found, which was counted.
TEST_F(KeyChecks, TheLaneGoesOnWhateverItsGroupThrows) {
  struct Case {
    const char* where;
    bool ran_throws;     // the second check's `ran`, inside the transaction
    bool answer_throws;  // the first check's `done`, after the commit
    std::int64_t counted;
  };
  const Case cases[] = {
      {"before the commit", true, false, 0},
      {"after the commit", false, true, 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string name = "k" + std::to_string(round++);
    auto created = on_connection([&](Connection& conn) { return insert_api_key(conn, name, ApiTier::Pro, "live"); });
    ASSERT_TRUE(created);
    auto lane = make_lane();
    // Held so that the three checks wait together and make one group.
    Hold hold;
    db_->run_write(
        [&hold](Connection&) -> vl::Result<void, DbError> {
          hold.enter();
          return {};
        },
        [](vl::Result<void, DbError>) {});
    ASSERT_TRUE(hold.wait_inside());
    Answers answers(4);
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < 3; ++i) {
      KeyCheckLane::Ran ran;
      if (i == 1 && c.ran_throws) ran = [](const KeyCheck&) { throw std::runtime_error("ran broke"); };
      lane->check(created->key, answers.done(i, i == 0 && c.answer_throws), std::move(ran));
    }
    hold.open();
    ASSERT_TRUE(vl::test::wait_until([&] {
      const std::lock_guard lock(answers.mutex);
      return answers.got[0] && answers.got[1] && answers.got[2];
    }));
    // A check after it is served on the same connection, outside any transaction.
    lane->check(created->key, answers.done(3));
    ASSERT_TRUE(vl::test::wait_until([&] { return answers.all_settled(); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("database job failed: ") + (c.ran_throws ? "ran broke" : "answer broke") + "\n");
    const std::lock_guard lock(answers.mutex);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      if (c.ran_throws) {
        EXPECT_FALSE(*answers.got[i]) << "answered after the group failed";
      } else {
        ASSERT_TRUE(*answers.got[i]) << "a counted check went unanswered";
        EXPECT_EQ((*answers.got[i])->outcome, Outcome::Passed);
        EXPECT_EQ((*answers.got[i])->count, static_cast<std::int64_t>(i + 1));
      }
    }
    ASSERT_TRUE(*answers.got[3]);
    EXPECT_EQ((*answers.got[3])->outcome, Outcome::Passed) << (*answers.got[3])->error;
    EXPECT_EQ((*answers.got[3])->count, c.counted + 1);
    EXPECT_EQ(answers.extra, 0);
    EXPECT_TRUE(vl::test::wait_until([&] { return lane->idle_for_test(); }));
  }
}

// A check whose group's commit stalls, and the checks and writes queued
// behind it, each get the pool's time-out once their own wait runs out,
// while the stall lasts. Once it ends the lane is idle again and serves.
TEST_F(KeyChecks, AStalledCommitHoldsNoCheckPastItsDeadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWait = std::chrono::seconds(1);
  open("stalled.db", PoolOptions{.acquire_timeout = kWait});
  auto created = on_connection([&](Connection& c) { return insert_api_key(c, "k", ApiTier::Pro, "live"); });
  ASSERT_TRUE(created);
  auto lane = make_lane();
  // The lane's thread and connection are ready, so the stall itself starts in time.
  std::promise<void> warmed;
  lane->check(created->key, [&warmed](KeyCheck) { warmed.set_value(); });
  warmed.get_future().wait();
  ASSERT_TRUE(vl::test::wait_until([&] { return lane->idle_for_test(); }));
  Hold hold;
  Answers answers(3);
  std::vector<Clock::time_point> sent(3), answered(3);
  const auto timed = [&](std::size_t i) {
    return [&, i, done = answers.done(i)](KeyCheck check) {
      answered[i] = Clock::now();
      done(std::move(check));
    };
  };
  // The first check's group stops right before its commit.
  sent[0] = Clock::now();
  lane->check(created->key, timed(0), [&hold](const KeyCheck&) { hold.enter(); });
  ASSERT_TRUE(hold.wait_inside());
  for (std::size_t i = 1; i < 3; ++i) {
    sent[i] = Clock::now();
    lane->check(created->key, timed(i));
  }
  const Clock::time_point write_sent = Clock::now();
  std::promise<std::pair<std::string, Clock::time_point>> written;
  auto write_outcome = written.get_future();
  create_api_key(*db_, "other", ApiTier::Free, "live", [&written](vl::Result<CreatedKey, DbError> r) {
    written.set_value({r ? "written" : r.error().to_string(), Clock::now()});
  });

  const bool all_in_time = vl::test::wait_until([&] { return answers.all_settled(); }) &&
                           write_outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  hold.open();
  ASSERT_TRUE(all_in_time) << "an answer waited for the stalled commit";
  {
    const std::lock_guard lock(answers.mutex);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(*answers.got[i]);
      EXPECT_EQ((*answers.got[i])->outcome, Outcome::ValidateFailed);
      EXPECT_EQ((*answers.got[i])->error, "pool timed out while waiting for an open connection");
      EXPECT_GE(answered[i] - sent[i], kWait) << "timed out before its wait ran out";
    }
  }
  const auto [write, write_at] = write_outcome.get();
  EXPECT_EQ(write, "pool timed out while waiting for an open connection");
  EXPECT_GE(write_at - write_sent, kWait);

  EXPECT_TRUE(vl::test::wait_until([&] { return lane->idle_for_test(); }));
  std::promise<KeyCheck> after;
  lane->check(created->key, [&after](KeyCheck check) { after.set_value(std::move(check)); });
  auto after_outcome = after.get_future();
  ASSERT_EQ(after_outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const KeyCheck check = after_outcome.get();
  EXPECT_EQ(check.outcome, Outcome::Passed) << check.error;
  // The stalled group committed once let go: its check was counted, though
  // answered with the time-out.
  EXPECT_EQ(check.count, 3);
  EXPECT_TRUE(vl::test::wait_until([&] { return lane->idle_for_test(); }));
  const std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.extra, 0);
}

}  // namespace
}  // namespace vl_api
