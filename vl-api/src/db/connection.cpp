#include "db/connection.h"

#include <sqlite3.h>

namespace vl_api {
namespace {

// These settings only take before SQLite's first use, which is the first open.
void configure_sqlite() {
  static const bool configured = [] {
    // SQLite keeps figures of its memory use by default, updated under one
    // process-wide mutex on every allocation and free; nothing here reads
    // them, and the write lane's thread paid that lock many times per key check.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Statement journals (a savepoint's, or a statement's own undo record)
    // are kept in memory in pieces of a kilobyte. By default each one took a
    // single 64 KiB block, freed when its statement or savepoint ended; where
    // that block sat at the top of a thread's heap, the allocator gave it back
    // to the system and the next savepoint faulted it in again: a key check
    // then cost three to four times as much, depending on where the heap
    // happened to place the block. A statement journal holds only the pages
    // that one statement changes, and recovery after a crash never reads it.
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
    return true;
  }();
  (void)configured;
}

}  // namespace

std::string sqlite_file_name(std::string_view path) {
  // Opened without SQLITE_OPEN_URI, but a build of SQLite may still read
  // "file:" names as URIs, and ":memory:" would be a private in-memory
  // database per connection; a leading "./" names the file either way.
  if (path.starts_with("file:") || path == ":memory:") return "./" + std::string(path);
  return std::string(path);
}

// ---- Statement ----

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, bool cached)
    : owner_(owner), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(other.stmt_), cached_(other.cached_), bind_rc_(other.bind_rc_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    owner_->release(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::record_bind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  record_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  record_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  record_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_null(int index) {
  record_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

vl::Result<bool, DbError> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return vl::Err(DbError::from_sqlite(owner_->db_, bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return vl::Err(DbError::from_sqlite(owner_->db_, rc));
}

vl::Result<void, DbError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return vl::Err(std::move(row).error());
    if (!*row) return {};
  }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::optional<std::string> Statement::column_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

// ---- Connection ----

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (CacheEntry& entry : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

vl::Result<std::unique_ptr<Connection>, DbError> Connection::open(const ConnectionSettings& settings) {
  if (settings.path.empty()) {
    // SQLite would open a temporary database that vanishes on close: records
    // written there would be lost without a word.
    return vl::Err(DbError::configuration("the database path is empty"));
  }
  configure_sqlite();
  const std::string name = sqlite_file_name(settings.path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = DbError::from_sqlite(db, rc);
    sqlite3_close_v2(db);
    return vl::Err(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> connection(new Connection(db, settings.statement_cache_capacity));
  sqlite3_busy_timeout(db, static_cast<int>(settings.busy_timeout.count()));
  // Also the first read of the file: a file that is not a database fails here.
  if (auto on = connection->execute("PRAGMA foreign_keys = ON"); !on) return vl::Err(std::move(on).error());
  return connection;
}

vl::Result<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (const auto found = index_.find(sql); found != index_.end() && !found->second->in_use) {
    cache_.splice(cache_.begin(), cache_, found->second);
    cache_.front().in_use = true;
    return Statement(this, cache_.front().stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return vl::Err(DbError::from_sqlite(db_, rc));
  if (!stmt) return vl::Err(DbError::configuration("empty SQL statement"));
  if (index_.contains(sql) || cache_capacity_ == 0) return Statement(this, stmt, false);  // the cached one is busy

  // Drop the least recently used statement that nobody holds.
  if (cache_.size() >= cache_capacity_) {
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
      if (it->in_use) continue;
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      cache_.erase(std::next(it).base());
      break;
    }
  }
  cache_.push_front(CacheEntry{std::string(sql), stmt, true});
  index_.emplace(cache_.front().sql, cache_.begin());
  return Statement(this, stmt, true);
}

void Connection::release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (CacheEntry& entry : cache_) {
    if (entry.stmt == stmt) {
      entry.in_use = false;
      return;
    }
  }
}

vl::Result<void, DbError> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return vl::Err(DbError::from_sqlite(db_, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

vl::Result<void, DbError> Connection::ping() {
  auto stmt = prepare("SELECT 1");
  if (!stmt) return vl::Err(std::move(stmt).error());
  return stmt->run();
}

}  // namespace vl_api
