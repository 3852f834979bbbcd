// vl-api's start-up as a user meets it: the log lines, the settings taken from
// config.toml and the VL_ variables, the database file it creates, and the
// fatal stops with status 101.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/functional/api/api_process.h"
#include "tests/support/port_holder.h"
#include "tests/support/process.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string sqlite(const fs::path& db, const std::string& sql) {
  const ProcessResult run = run_process("/usr/bin/sqlite3", {db.string(), sql});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

const std::string kSections = R"(
[database]
path = "from-file.db"
[rate_limit]
free_daily = 100
pro_daily = 10000
enterprise_daily = 0
[auth]
master_key = ""
[rpc]
host = "127.0.0.1"
port = 8081
)";

TEST(ApiStartup, WritesItsLinesInOrderAndCreatesTheDatabase) {
  TempDir dir;
  ApiProcess api(dir);
  ASSERT_TRUE(api.ready()) << api.out() << api.err();
  const std::string port = std::to_string(api.port());
  const std::vector<std::string> expected = {
      "INFO vl_api: 🔑 Velmora REST API v0.1.0",
      "INFO vl_api: 📡 Starting on 0.0.0.0:" + port,
      "INFO vl_api: 🔗 Proxying to JSON-RPC at 127.0.0.1:8081",
      "INFO vl_api: 📦 SQLite database initialized at vl_api.db",
      "INFO vl_api: 🚀 Velmora REST API ready at http://0.0.0.0:" + port,
      "INFO vl_api: 📖 Docs at http://0.0.0.0:" + port + "/docs",
  };
  EXPECT_EQ(api.log_lines(), expected);
  EXPECT_EQ(api.err(), "");

  // The eight tables and twelve named indexes, seen by SQLite's own shell.
  const fs::path db = dir.path() / "vl_api.db";
  EXPECT_EQ(sqlite(db,
                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                   "ORDER BY name)"),
            "api_keys crypto_payments daily_usage invoices royalty_recipients royalty_splits sqlite_sequence "
            "subscriptions usage_events\n");
  EXPECT_EQ(sqlite(db,
                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                   "AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_api_keys_hash idx_api_keys_prefix idx_crypto_payments_key idx_daily_usage_key_date "
            "idx_invoices_key idx_royalty_recipients_split idx_royalty_splits_dist idx_royalty_splits_key "
            "idx_subscriptions_key idx_subscriptions_stripe idx_usage_events_key idx_usage_events_time\n");
  EXPECT_EQ(sqlite(db, "SELECT sql FROM sqlite_master WHERE name = 'daily_usage'"),
            "CREATE TABLE daily_usage (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    api_key_id INTEGER NOT "
            "NULL,\n    date TEXT NOT NULL,\n    request_count INTEGER NOT NULL DEFAULT 0,\n    FOREIGN KEY "
            "(api_key_id) REFERENCES api_keys(id),\n    UNIQUE(api_key_id, date)\n)\n");
}

TEST(ApiStartup, SecondStartKeepsExistingRows) {
  TempDir dir;
  {
    ApiProcess first(dir);
    ASSERT_TRUE(first.ready()) << first.err();
  }
  const fs::path db = dir.path() / "vl_api.db";
  sqlite(db, "INSERT INTO api_keys (key_hash, key_prefix, name) VALUES ('h', 'vl_0123456789', 'kept')");
  ApiProcess second(dir);
  ASSERT_TRUE(second.ready()) << second.err();
  EXPECT_EQ(sqlite(db, "SELECT id, name FROM api_keys"), "1|kept\n");
}

// The settings in force, read back from the start-up lines and the files made.
TEST(ApiStartup, TakesSettingsFromFileThenEnvironment) {
  TempDir dir;
  const unsigned short file_port = free_port();
  write_file(dir.path() / "config.toml",
             "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(file_port) + "\n" + kSections);
  {
    // The file alone; a VL_PORT that breaks the port rule changes nothing.
    ApiProcess api(dir, {{"VL_PORT", std::to_string(file_port) + " "}});
    ASSERT_TRUE(api.ready()) << api.out() << api.err();
    const auto lines = api.log_lines();
    EXPECT_TRUE(has_line(lines, "INFO vl_api: 📡 Starting on 127.0.0.1:" + std::to_string(file_port))) << joined(lines);
    EXPECT_TRUE(has_line(lines, "INFO vl_api: 📦 SQLite database initialized at from-file.db"));
    EXPECT_TRUE(fs::exists(dir.path() / "from-file.db"));
    EXPECT_EQ(http_request(api.base_url() + "/docs", "GET").status, 200);
  }
  // Every override at once, over the file's values.
  const unsigned short env_port = free_port();
  ApiProcess api(dir, {{"VL_PORT", "+0" + std::to_string(env_port)},
                       {"VL_HOST", "localhost"},
                       {"VL_DB_PATH", "odd?name#with%25.db"},
                       {"VL_MASTER_KEY", "never-logged-key"},
                       {"VL_RPC_HOST", "10.1.2.3"},
                       {"VL_RPC_PORT", "9999"}});
  ASSERT_TRUE(api.ready()) << api.out() << api.err();
  const auto lines = api.log_lines();
  EXPECT_TRUE(has_line(lines, "INFO vl_api: 📡 Starting on localhost:" + std::to_string(env_port))) << joined(lines);
  EXPECT_TRUE(has_line(lines, "INFO vl_api: 🔗 Proxying to JSON-RPC at 10.1.2.3:9999"));
  EXPECT_TRUE(has_line(lines, "INFO vl_api: 🚀 Velmora REST API ready at http://localhost:" + std::to_string(env_port)));
  EXPECT_TRUE(fs::exists(dir.path() / "odd?name#with%25.db"));  // a file name, not an address
  EXPECT_EQ(api.out().find("never-logged-key"), std::string::npos);
  // The host name was looked up and bound.
  EXPECT_EQ(http_request("http://localhost:" + std::to_string(env_port) + "/docs", "GET").status, 200);
}

// When the file is there but unusable, the plain defaults are used and the
// VL_ variables are not read. A directory named like the default database
// stops the start before it binds the default port.
TEST(ApiStartup, UnusableConfigFallsBackToPlainDefaults) {
  struct Case {
    const char* name;
    std::string config;  // empty: config.toml is a directory
    std::string reason;  // part of the WARN line
  };
  const Case cases[] = {
      {"empty file", " ", "missing field `server`"},
      {"no rate_limit", "server = [\"h\", 1]\ndatabase = [\"d\"]\nauth = [\"\"]\nrpc = [\"h\", 2]\n",
       "missing field `rate_limit`"},
      {"port out of range", "[server]\nhost = \"h\"\nport = 70000\n" + kSections,
       "invalid value: integer `70000`, expected u16"},
      {"a directory", "", "Is a directory (os error 21)"},
      {"syntax error next to the key", "[auth]\nmaster_key = \"Sup3r-Secret\" oops\n", "TOML parse error at line 2"},
      {"syntax error inside a key array", "auth = [\n\"Sup3r-Secret\" oops,\n]\n", "TOML parse error at line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config.empty()) {
      fs::create_directory(dir.path() / "config.toml");
    } else {
      write_file(dir.path() / "config.toml", c.config);
    }
    fs::create_directory(dir.path() / "vl_api.db");
    ApiProcess api(dir, {{"VL_PORT", "9"}, {"VL_HOST", "127.0.0.1"}, {"VL_DB_PATH", "elsewhere.db"}},
                   /*wait_ready=*/false);
    EXPECT_EQ(api.wait_for_exit(), 101);
    const auto lines = api.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("WARN vl_api: Config load failed (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("), using defaults")) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(has_line(lines, "INFO vl_api: 📡 Starting on 0.0.0.0:8082")) << joined(lines);
    EXPECT_TRUE(api.err().starts_with("Failed to connect to database: ")) << api.err();
    EXPECT_EQ(api.out().find("Sup3r-Secret"), std::string::npos) << api.out();
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.db"));
  }
}

TEST(ApiStartup, DatabaseThatCannotOpenStopsWith101) {
  TempDir dir;
  ApiProcess api(dir, {{"VL_DB_PATH", (dir.path() / "missing" / "x.db").string()}}, /*wait_ready=*/false);
  EXPECT_EQ(api.wait_for_exit(), 101);
  EXPECT_EQ(api.err(),
            "Failed to connect to database: Database(SqliteError { code: 14, message: \"unable to open database "
            "file\" })\n");
  for (const std::string& line : api.log_lines()) EXPECT_EQ(line.find("📦"), std::string::npos) << line;
}

TEST(ApiStartup, PortInUseStopsWith101) {
  PortHolder holder;
  ASSERT_NO_FATAL_FAILURE(holder.hold());
  const std::string port = std::to_string(holder.port());

  TempDir dir;
  ApiProcess api(dir, {{"VL_HOST", "127.0.0.1"}, {"VL_PORT", port}}, /*wait_ready=*/false);
  // Held until the service has given up: let go earlier, the port may be free by the time it binds.
  EXPECT_EQ(api.wait_for_exit(), 101);
  holder.release();
  EXPECT_EQ(api.err(), "Failed to bind address: Address already in use\n");
  EXPECT_EQ(api.out().find("ready at"), std::string::npos);

  TempDir other;
  ApiProcess unresolvable(other, {{"VL_HOST", "no-such-host.invalid"}, {"VL_PORT", port}}, /*wait_ready=*/false);
  EXPECT_EQ(unresolvable.wait_for_exit(), 101);
  EXPECT_TRUE(unresolvable.err().starts_with("Failed to bind address: failed to lookup address information"))
      << unresolvable.err();
}

}  // namespace
}  // namespace vl::test
