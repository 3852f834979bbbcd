// The SQLite layer on real files: the schema and its constraints, the
// connection settings, and the pool's limits, order and time-outs.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/schema.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;

vl::Result<void, DbError> exec(const Database& db, std::string sql) {
  return db.run_blocking([sql](Connection& c) { return c.execute(sql); });
}

std::set<std::string> names_of(const Database& db, const std::string& type) {
  auto names = db.run_blocking([type](Connection& c) -> vl::Result<std::set<std::string>, DbError> {
    auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex%'");
    if (!stmt) return vl::Err(stmt.error());
    stmt->bind(1, type);
    std::set<std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return vl::Err(row.error());
      if (!*row) return out;
      out.insert(*stmt->column_text(0));
    }
  });
  EXPECT_TRUE(names);
  return names ? *names : std::set<std::string>{};
}

std::int64_t scalar(const Database& db, std::string sql) {
  auto value = db.run_blocking([sql](Connection& c) -> vl::Result<std::int64_t, DbError> {
    auto stmt = c.prepare(sql);
    if (!stmt) return vl::Err(stmt.error());
    auto row = stmt->step();
    if (!row) return vl::Err(row.error());
    return stmt->column_int64(0);
  });
  EXPECT_TRUE(value) << sql;
  return value ? *value : -1;
}

std::string text_scalar(const Database& db, std::string sql) {
  auto value = db.run_blocking([sql](Connection& c) -> vl::Result<std::string, DbError> {
    auto stmt = c.prepare(sql);
    if (!stmt) return vl::Err(stmt.error());
    auto row = stmt->step();
    if (!row) return vl::Err(row.error());
    return stmt->column_text(0).value_or("NULL");
  });
  return value ? *value : value.error().to_string();
}

class DatabaseFile : public ::testing::Test {
 protected:
  Database connect(PoolOptions options = {}) {
    auto db = Database::connect(path_, options);
    EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
    return std::move(db).value();
  }
  // Connected, with the write lane's thread and connection ready, so that a
  // job's wait is not spent on starting them.
  Database connect_with_write_lane_ready(PoolOptions options) {
    const Database db = connect(options);
    std::promise<void> warmed;
    db.run_write([](Connection&) -> vl::Result<void, DbError> { return {}; },
                 [&warmed](vl::Result<void, DbError>) { warmed.set_value(); });
    warmed.get_future().wait();
    return db;
  }
  vl::test::TempDir dir_;
  std::string path_ = (dir_.path() / "vl_api.db").string();
};

TEST_F(DatabaseFile, FreshFileHoldsEveryTableAndIndex) {
  const Database db = connect();
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(names_of(db, "table"),
            (std::set<std::string>{"api_keys", "daily_usage", "subscriptions", "invoices", "crypto_payments",
                                   "usage_events", "royalty_splits", "royalty_recipients", "sqlite_sequence"}));
  EXPECT_EQ(
      names_of(db, "index"),
      (std::set<std::string>{"idx_api_keys_hash", "idx_api_keys_prefix", "idx_daily_usage_key_date",
                             "idx_subscriptions_key", "idx_subscriptions_stripe", "idx_invoices_key",
                             "idx_crypto_payments_key", "idx_usage_events_key", "idx_usage_events_time",
                             "idx_royalty_splits_key", "idx_royalty_splits_dist", "idx_royalty_recipients_split"}));
  EXPECT_EQ(schema_statements().size(), 20u);
}

TEST_F(DatabaseFile, SecondStartKeepsRows) {
  {
    const Database db = connect();
    ASSERT_TRUE(exec(db, "INSERT INTO api_keys (key_hash, key_prefix) VALUES ('h', 'vl_abc')"));
  }
  const Database again = connect();
  EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM api_keys"), 1);
  EXPECT_EQ(text_scalar(again, "SELECT key_prefix FROM api_keys"), "vl_abc");
}

TEST_F(DatabaseFile, EveryConnectionHasTheServiceSettings) {
  const Database db = connect();
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
  // Journal and synchronous modes stay at SQLite's defaults.
  EXPECT_EQ(text_scalar(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 2);
}

TEST_F(DatabaseFile, UnopenableFilesFailToConnect) {
  auto missing_dir = Database::connect((dir_.path() / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "error returned from database: (code: 14) unable to open database file");
  EXPECT_EQ(missing_dir.error().debug(),
            "Database(SqliteError { code: 14, message: \"unable to open database file\" })");

  const auto not_db = dir_.path() / "text.db";
  {
    std::FILE* f = std::fopen(not_db.c_str(), "w");
    std::fputs("this is not a database, not at all....", f);
    std::fclose(f);
  }
  auto garbage = Database::connect(not_db.string());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, SQLITE_NOTADB);

  auto empty = Database::connect("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DbError::Kind::Configuration);
}

TEST_F(DatabaseFile, PathIsAFileNameNotAnAddress) {
  const auto odd = dir_.path() / "a?mode=ro#x%20y.db";
  ASSERT_TRUE(Database::connect(odd.string()));
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  EXPECT_EQ(sqlite_file_name("file:x.db?mode=memory"), "./file:x.db?mode=memory");
  EXPECT_EQ(sqlite_file_name(":memory:"), "./:memory:");
  EXPECT_EQ(sqlite_file_name("/abs/file:x"), "/abs/file:x");
}

// Each row: a statement the schema must refuse, and SQLite's code for why.
struct Refusal {
  const char* sql;
  int code;
};

TEST_F(DatabaseFile, ConstraintsAreEnforced) {
  const Database db = connect();
  ASSERT_TRUE(exec(db, "INSERT INTO api_keys (id, key_hash, key_prefix) VALUES (1, 'h1', 'p')"));
  ASSERT_TRUE(exec(db, "INSERT INTO daily_usage (api_key_id, date) VALUES (1, '2024-01-01')"));
  ASSERT_TRUE(exec(db,
                   "INSERT INTO royalty_splits (id, distribution_id, api_key_id, name, signature) "
                   "VALUES (1, 'd1', 1, 'n', 's')"));
  ASSERT_TRUE(exec(db, "INSERT INTO subscriptions (id, api_key_id) VALUES (1, 1)"));

  const Refusal refusals[] = {
      {"INSERT INTO daily_usage (api_key_id, date) VALUES (999, '2024-01-01')", SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO daily_usage (api_key_id, date) VALUES (1, '2024-01-01')", SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO api_keys (key_hash, key_prefix) VALUES ('h1', 'q')", SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO royalty_splits (distribution_id, api_key_id, name, signature) VALUES ('d1', 1, 'n', 's')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO invoices (api_key_id, subscription_id, amount_cents) VALUES (1, 77, 5)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO royalty_recipients (split_id, recipient_address, percentage) VALUES (5, 'a', 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO usage_events (api_key_id, endpoint, status_code) VALUES (2, '/x', 200)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      // Every NOT NULL column without a default refuses a missing value.
      {"INSERT INTO api_keys (key_prefix) VALUES ('p')", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO api_keys (key_hash) VALUES ('h9')", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO daily_usage (date) VALUES ('2024-01-02')", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO daily_usage (api_key_id) VALUES (1)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO subscriptions (tier) VALUES ('pro')", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO invoices (amount_cents) VALUES (5)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO invoices (api_key_id) VALUES (1)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO crypto_payments (amount, wallet_address, api_key_id) VALUES ('1', 'w', 1)",
       SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO crypto_payments (crypto_currency, wallet_address, api_key_id) VALUES ('btc', 'w', 1)",
       SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO crypto_payments (crypto_currency, amount, api_key_id) VALUES ('btc', '1', 1)",
       SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO usage_events (api_key_id, status_code) VALUES (1, 200)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO usage_events (api_key_id, endpoint) VALUES (1, '/x')", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO royalty_splits (distribution_id, api_key_id, signature) VALUES ('d2', 1, 's')",
       SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO royalty_splits (distribution_id, api_key_id, name) VALUES ('d3', 1, 'n')",
       SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO royalty_recipients (split_id, percentage) VALUES (1, 5)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO royalty_recipients (split_id, recipient_address) VALUES (1, 'a')", SQLITE_CONSTRAINT_NOTNULL},
  };
  for (const Refusal& r : refusals) {
    auto result = exec(db, r.sql);
    ASSERT_FALSE(result) << r.sql;
    EXPECT_EQ(result.error().code, r.code) << r.sql << ": " << result.error().to_string();
  }
  EXPECT_TRUE(exec(db,
                   "INSERT INTO royalty_recipients (split_id, recipient_address, percentage, amount_distributed) "
                   "VALUES (1, 'a', 5, NULL)"));
  EXPECT_EQ(text_scalar(db, "SELECT created_at FROM api_keys").size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

TEST_F(DatabaseFile, StatementsBindValuesAndReportRowIds) {
  const Database db = connect();
  auto id = db.run_blocking([](Connection& c) -> vl::Result<std::int64_t, DbError> {
    auto stmt = c.prepare("INSERT INTO api_keys (key_hash, key_prefix, name) VALUES (?1, ?2, ?3)");
    if (!stmt) return vl::Err(stmt.error());
    stmt->bind(1, std::string_view{"x'); DROP TABLE api_keys; --"}).bind(2, std::string_view{"p"}).bind_null(3);
    if (auto done = stmt->run(); !done) return vl::Err(done.error());
    return c.last_insert_rowid();
  });
  ASSERT_FALSE(id);  // name is NOT NULL: the bound NULL is refused
  EXPECT_EQ(id.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM api_keys"), 0);

  // The insert's id comes from the very connection that ran it; ids are never reused.
  for (std::int64_t expected : {1, 2}) {
    auto next = db.run_blocking([](Connection& c) -> vl::Result<std::int64_t, DbError> {
      if (auto done = c.execute("INSERT INTO api_keys (key_hash, key_prefix) VALUES (random(), 'p')"); !done) {
        return vl::Err(done.error());
      }
      const auto rowid = c.last_insert_rowid();
      if (auto done = c.execute("DELETE FROM api_keys"); !done) return vl::Err(done.error());
      return rowid;
    });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, expected);
  }
}

TEST_F(DatabaseFile, StatementCacheKeepsAtMostAHundred) {
  const Database db = connect();
  auto cached = db.run_blocking([](Connection& c) -> vl::Result<std::size_t, DbError> {
    for (int i = 0; i < 150; ++i) {
      auto stmt = c.prepare("SELECT " + std::to_string(i));
      if (!stmt) return vl::Err(stmt.error());
      auto row = stmt->step();
      if (!row || stmt->column_int64(0) != i) return vl::Err(DbError::configuration("wrong row"));
    }
    return c.cached_statements();
  });
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, 100u);
}

// Holds pool connections until released, to fill the pool on purpose. Its
// jobs share its state, and it opens when it goes: a test that stops early
// leaves no job held, and none that runs late finds it gone.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void enter() { state_->enter(); }
  bool wait_inside(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->inside >= n; });
  }
  void open() {
    const std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  // A database job that holds its connection here until the gate opens.
  auto job() {
    return [state = state_](Connection&) -> vl::Result<void, DbError> {
      state->enter();
      return {};
    };
  }

 private:
  struct State {
    void enter() {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(DatabaseFile, SixthStatementWaitsThenTimesOut) {
  // Long enough for the pool to start a thread and open a connection for
  // each of the five held jobs on a loaded machine.
  auto connected = Database::connect(path_, PoolOptions{.acquire_timeout = 1s});
  ASSERT_TRUE(connected);
  const Database db = *connected;
  Gate gate;
  std::vector<std::future<bool>> held;
  for (int i = 0; i < 5; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    held.push_back(done->get_future());
    db.run(gate.job(), [done](vl::Result<void, DbError> r) { done->set_value(r.ok()); });
  }
  ASSERT_TRUE(gate.wait_inside(5));
  EXPECT_EQ(db.pool()->open_connections_for_test(), 5u);

  auto sixth = db.run_blocking([](Connection&) -> vl::Result<void, DbError> { return {}; });
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().to_string(), "pool timed out while waiting for an open connection");
  gate.open();
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_EQ(db.pool()->open_connections_for_test(), 5u);
}

// Writers take turns: one job of the write lane at a time, in arrival order,
// while the rest of the pool stays free for readers; a job that waited past
// the pool's patience gets its time-out instead of a connection.
TEST_F(DatabaseFile, WriteLaneRunsOneJobAtATimeInArrivalOrder) {
  const Database db = connect_with_write_lane_ready(PoolOptions{.acquire_timeout = 1s});
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> errors;
  std::vector<std::future<void>> finished;
  for (int i = 0; i < 6; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    db.run_write(
        [&, i](Connection&) -> vl::Result<void, DbError> {
          if (i == 0) gate.enter();
          std::lock_guard lock(mutex);
          order.push_back(i);
          return {};
        },
        [&, done](vl::Result<void, DbError> r) {
          if (!r) {
            std::lock_guard lock(mutex);
            errors.push_back(r.error().to_string());
          }
          done->set_value();
        });
  }
  ASSERT_TRUE(gate.wait_inside(1));
  // The lane holds one connection; readers still get theirs.
  EXPECT_TRUE(db.run_blocking([](Connection& c) { return c.ping(); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "a second writer ran beside the first";
  }
  // The jobs behind the first run out of patience while it holds the lane.
  EXPECT_TRUE(vl::test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return errors.size() == 5;
      },
      30s));
  gate.open();
  for (auto& f : finished) f.get();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(errors, std::vector<std::string>(5, "pool timed out while waiting for an open connection"));

  // Without a hold-up every job runs, still in order.
  order.clear();
  std::vector<std::future<void>> quick;
  for (int i = 0; i < 20; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    quick.push_back(done->get_future());
    db.run_write(
        [&, i](Connection&) -> vl::Result<void, DbError> {
          std::lock_guard lock(mutex);
          order.push_back(i);
          return {};
        },
        [done](vl::Result<void, DbError>) { done->set_value(); });
  }
  for (auto& f : quick) f.get();
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST_F(DatabaseFile, WaitingStatementsAreServedInArrivalOrder) {
  auto connected = Database::connect(path_, PoolOptions{.max_connections = 1});
  ASSERT_TRUE(connected);
  const Database db = *connected;
  Gate gate;
  db.run(gate.job(), [](vl::Result<void, DbError>) {});
  ASSERT_TRUE(gate.wait_inside(1));

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> finished;
  for (int i = 0; i < 8; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    db.run(
        [&, i](Connection&) -> vl::Result<void, DbError> {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
          return {};
        },
        [done](vl::Result<void, DbError>) { done->set_value(); });
  }
  gate.open();
  for (auto& f : finished) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(DatabaseFile, IdleConnectionsCloseAndOldOnesAreReplaced) {
  auto idle = Database::connect(path_, PoolOptions{.idle_timeout = 50ms});
  ASSERT_TRUE(idle);
  vl::test::wait_until([&] { return idle->pool()->open_connections_for_test() == 0; }, 10s);
  EXPECT_EQ(idle->pool()->open_connections_for_test(), 0u);
  EXPECT_EQ(scalar(*idle, "SELECT 7"), 7);  // reopened on demand

  // A connection past its lifetime is closed before its next job: a temporary
  // table, which lives only as long as its connection, is gone.
  auto aging = Database::connect(path_, PoolOptions{.max_connections = 1, .max_lifetime = 0ms});
  ASSERT_TRUE(aging);
  ASSERT_TRUE(exec(*aging, "CREATE TEMP TABLE marker (x)"));
  EXPECT_FALSE(exec(*aging, "INSERT INTO marker VALUES (1)"));

  auto lasting = Database::connect(path_, PoolOptions{.max_connections = 1});
  ASSERT_TRUE(lasting);
  ASSERT_TRUE(exec(*lasting, "CREATE TEMP TABLE marker (x)"));
  EXPECT_TRUE(exec(*lasting, "INSERT INTO marker VALUES (1)"));
}

TEST_F(DatabaseFile, ClosingThePoolFailsWaitingStatements) {
  std::future<std::string> outcome;
  Gate gate;
  {
    auto connected = Database::connect(path_, PoolOptions{.max_connections = 1});
    ASSERT_TRUE(connected);
    const Database db = *connected;
    db.run(gate.job(), [](vl::Result<void, DbError>) {});
    ASSERT_TRUE(gate.wait_inside(1));
    auto done = std::make_shared<std::promise<std::string>>();
    outcome = done->get_future();
    // The waiting statement learns of the close first; only then may the
    // running one end, so closing cannot hand it a connection.
    db.run([](Connection&) -> vl::Result<void, DbError> { return {}; },
           [done, &gate](vl::Result<void, DbError> r) {
             done->set_value(r ? "ran" : r.error().to_string());
             gate.open();
           });
  }
  EXPECT_EQ(outcome.get(), "attempted to acquire a connection on a closed pool");
}

// Fulfils its promise when destroyed.
struct Witness {
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  Witness() = default;
  Witness(Witness&&) = default;
  ~Witness() {
    if (gone) gone->set_value();
  }
};

// A job's hold on the pool. Members go in reverse order: when the witness
// fires, the pool's destructor has returned on the thread that let go.
struct LastHandle {
  Witness witness;
  std::optional<Database> db;
};

// Handlers keep the state that holds the database, so the last handle can go
// on any pool thread: after its job on a worker, or after a time-out on the
// thread that fails expired jobs. The pool must never wait there for itself.
TEST_F(DatabaseFile, LastHandleMayGoOnAPoolThread) {
  enum class Where { worker, timer };
  for (const Where where : {Where::worker, Where::timer}) {
    SCOPED_TRACE(where == Where::worker ? "worker" : "timer");
    Gate gate;
    std::future<void> released;
    std::future<std::string> outcome;
    std::future<void> gate_left;  // the gate must outlive the job inside it
    {
      auto connected = Database::connect(path_, PoolOptions{.max_connections = 1, .acquire_timeout = 200ms});
      ASSERT_TRUE(connected);
      auto holder = std::make_shared<LastHandle>();
      holder->db = *connected;
      released = holder->witness.gone->get_future();
      auto done = std::make_shared<std::promise<std::string>>();
      outcome = done->get_future();
      const auto report = [done](vl::Result<void, DbError> r) { done->set_value(r ? "ran" : r.error().to_string()); };
      if (where == Where::worker) {
        connected->run(
            [&gate, holder](Connection&) -> vl::Result<void, DbError> {
              gate.enter();
              return {};
            },
            report);
      } else {
        auto gate_done = std::make_shared<std::promise<void>>();
        gate_left = gate_done->get_future();
        connected->run(
            [&gate](Connection&) -> vl::Result<void, DbError> {
              gate.enter();
              return {};
            },
            [gate_done](vl::Result<void, DbError>) { gate_done->set_value(); });
        ASSERT_TRUE(gate.wait_inside(1));
        connected->run([holder](Connection&) -> vl::Result<void, DbError> { return {}; }, report);
      }
      ASSERT_TRUE(gate.wait_inside(1));
    }  // the job now holds the only handle
    if (where == Where::worker) gate.open();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), where == Where::worker ? "ran" : "pool timed out while waiting for an open connection");
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    gate.open();
    if (gate_left.valid()) gate_left.wait();
  }
  // The file is free for a new pool.
  const Database again = connect();
  EXPECT_EQ(scalar(again, "SELECT 1"), 1);
}

TEST_F(DatabaseFile, FailingJobIsReportedAndDroppedWhileThePoolGoesOn) {
  const Database db = connect();
  auto held = std::make_shared<Witness>();
  std::future<void> dropped = held->gone->get_future();
  ::testing::internal::CaptureStderr();
  db.run([](Connection&) -> vl::Result<void, DbError> { throw std::runtime_error("disk on fire"); },
         [held = std::move(held)](vl::Result<void, DbError>) { ADD_FAILURE() << "no outcome after a throw"; });
  // What the job held (a responder, say) is let go, so its request can end.
  const bool gone = dropped.wait_for(10s) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(gone);
  EXPECT_EQ(err, "database job failed: disk on fire\n");
  EXPECT_EQ(scalar(db, "SELECT 2"), 2);
}

bool in_transaction(const Connection& c) { return sqlite3_get_autocommit(c.handle()) == 0; }

// A write that ends inside its transaction, by a throw or by returning, must
// leave the lane's connection outside it: otherwise every later write runs in
// a transaction nobody commits, holding SQLite's write lock for ever. The
// writes queued behind it are served either way.
TEST_F(DatabaseFile, AWriteThatFailsLeavesNoTransactionAndTheLaneGoesOn) {
  struct Case {
    const char* what;
    std::function<vl::Result<void, DbError>(Connection&)> work;
    bool answer_throws;
    std::int64_t rows_kept;
    std::string err;
  };
  const auto write = [](bool commit, bool then_throw) {
    return [commit, then_throw](Connection& c) -> vl::Result<void, DbError> {
      if (auto r = c.execute("BEGIN IMMEDIATE; INSERT INTO marks VALUES (1)"); !r) return r;
      if (commit) {
        if (auto r = c.execute("COMMIT"); !r) return r;
      }
      if (then_throw) throw std::runtime_error("out of memory");
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"throws inside its transaction", write(false, true), false, 0, "database job failed: out of memory\n"},
      {"throws after its commit", write(true, true), false, 1, "database job failed: out of memory\n"},
      {"returns inside its transaction", write(false, false), false, 0, ""},
      {"its answer throws after the commit", write(true, false), true, 1, "database job failed: out of memory\n"},
  };
  const Database db = connect();
  ASSERT_TRUE(exec(db, "CREATE TABLE marks (x INTEGER)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(exec(db, "DELETE FROM marks"));
    // Everything below waits in the lane until the gate opens, as a burst does.
    Gate gate;
    db.run_write(gate.job(), [](vl::Result<void, DbError>) {});
    ASSERT_TRUE(gate.wait_inside(1));
    ::testing::internal::CaptureStderr();
    db.run_write(c.work, [&c](vl::Result<void, DbError>) {
      if (c.answer_throws) throw std::runtime_error("out of memory");
    });
    auto next = std::make_shared<std::promise<std::string>>();
    auto next_outcome = next->get_future();
    db.run_write(
        [](Connection& c) -> vl::Result<void, DbError> {
          if (in_transaction(c)) return vl::Err(DbError::configuration("left inside a transaction"));
          return c.execute("BEGIN IMMEDIATE; INSERT INTO marks VALUES (2); COMMIT");
        },
        [next](vl::Result<void, DbError> r) { next->set_value(r ? "written" : r.error().to_string()); });
    gate.open();
    const bool answered = next_outcome.wait_for(20s) == std::future_status::ready;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << "the lane stopped";
    EXPECT_EQ(next_outcome.get(), "written");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM marks WHERE x = 1"), c.rows_kept);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM marks WHERE x = 2"), 1);
  }
}

// A write queued behind one that holds the lane gets the pool's time-out when
// its wait runs out, not when the one ahead lets go.
TEST_F(DatabaseFile, AWriteQueuedBehindAStalledOneTimesOutInTime) {
  const Database db = connect_with_write_lane_ready(PoolOptions{.acquire_timeout = 1s});
  Gate gate;
  auto stalled = std::make_shared<std::promise<bool>>();
  auto stalled_outcome = stalled->get_future();
  db.run_write(
      [&gate](Connection& c) -> vl::Result<void, DbError> {
        if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return r;
        gate.enter();  // the commit that does not come back
        return c.execute("COMMIT");
      },
      [stalled](vl::Result<void, DbError> r) { stalled->set_value(r.ok()); });
  ASSERT_TRUE(gate.wait_inside(1));
  using Clock = std::chrono::steady_clock;
  struct Queued {
    Clock::time_point sent;
    std::future<std::pair<std::string, Clock::time_point>> outcome;
  };
  std::vector<Queued> queued;
  for (int i = 0; i < 3; ++i) {
    auto done = std::make_shared<std::promise<std::pair<std::string, Clock::time_point>>>();
    queued.push_back({Clock::now(), done->get_future()});
    db.run_write([](Connection&) -> vl::Result<void, DbError> { return {}; },
                 [done](vl::Result<void, DbError> r) {
                   done->set_value({r ? "ran" : r.error().to_string(), Clock::now()});
                 });
  }
  for (Queued& q : queued) {
    // Answered while the stall lasts: its end plays no part.
    ASSERT_EQ(q.outcome.wait_for(20s), std::future_status::ready);
    const auto [outcome, at] = q.outcome.get();
    EXPECT_EQ(outcome, "pool timed out while waiting for an open connection");
    EXPECT_GE(at - q.sent, 1s) << "timed out before its wait ran out";
  }
  gate.open();
  EXPECT_TRUE(stalled_outcome.get());
  EXPECT_EQ(scalar(db, "SELECT 3"), 3);
}

}  // namespace
}  // namespace vl_api
