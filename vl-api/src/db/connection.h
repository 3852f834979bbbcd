// One SQLite connection with the service's settings, and the prepared
// statements run on it. A connection belongs to one pool thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "db/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vl_api {

struct ConnectionSettings {
  // A file path, never a URI: "?", "#" and "%" are part of the name.
  std::string path;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

class Connection;

// A prepared statement borrowed from its connection's cache. Values are bound
// as parameters (from 1), never pasted into the SQL. Going out of scope
// resets it for the next user.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);

  // true: a row is ready to read; false: done.
  vl::Result<bool, DbError> step();
  // Steps to the end; for statements that return no rows.
  vl::Result<void, DbError> run();

  bool column_is_null(int index) const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::optional<std::string> column_text(int index) const;  // nullopt for NULL

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, bool cached);
  void record_bind(int rc);

  Connection* owner_;
  sqlite3_stmt* stmt_;
  bool cached_;
  int bind_rc_ = 0;
};

class Connection {
 public:
  static vl::Result<std::unique_ptr<Connection>, DbError> open(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared once per connection and kept (up to the cache capacity, least
  // recently used dropped first).
  vl::Result<Statement, DbError> prepare(std::string_view sql);
  // Runs one or more statements that take no parameters.
  vl::Result<void, DbError> execute(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // A cheap round trip that fails on a connection that has gone bad.
  vl::Result<void, DbError> ping();

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db, std::size_t cache_capacity);
  void release(sqlite3_stmt* stmt);

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  sqlite3* db_;
  std::size_t cache_capacity_;
  std::list<CacheEntry> cache_;  // most recently used first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> index_;
  std::chrono::steady_clock::time_point opened_at_;
};

// The name handed to SQLite for `path`: the path itself, made explicit with
// "./" where SQLite would otherwise read it as a URI or an in-memory database.
std::string sqlite_file_name(std::string_view path);

}  // namespace vl_api
