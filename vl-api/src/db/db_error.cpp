/*
 * Renders a DbError as text: to_string gives the user-facing message and debug a structured form
 * with quoted messages. from_sqlite builds a Database error from a connection's latest error or
 * from a bare result code.
 */
#include "db/db_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl_api {

std::string DbError::to_string() const {
  switch (kind) {
    case Kind::Database: return fmt::format("error returned from database: (code: {}) {}", code, message);
    case Kind::PoolTimedOut: return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed: return "attempted to acquire a connection on a closed pool";
    case Kind::Configuration: return fmt::format("error with configuration: {}", message);
    case Kind::Decode: return message;
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
  }
  // Reached only for a kind outside the enumerators, since the switch names each one.
  return message;
}

std::string DbError::debug() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("Database(SqliteError {{ code: {}, message: {} }})", code, vl::debug_quote(message));
    case Kind::PoolTimedOut: return "PoolTimedOut";
    case Kind::PoolClosed: return "PoolClosed";
    case Kind::Configuration: return fmt::format("Configuration({})", vl::debug_quote(message));
    case Kind::Decode: return fmt::format("ColumnDecode({})", vl::debug_quote(message));
    case Kind::RowNotFound: return "RowNotFound";
  }
  return vl::debug_quote(message);
}

DbError DbError::from_sqlite(sqlite3* db, int rc) {
  // With no handle, or one whose extended code is SQLITE_OK, `rc` and SQLite's generic text for it
  // are used; otherwise the handle's extended code and message take precedence.
  if (!db) return DbError{Kind::Database, rc, sqlite3_errstr(rc)};
  const int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_OK) return DbError{Kind::Database, rc, sqlite3_errstr(rc)};
  return DbError{Kind::Database, code, sqlite3_errmsg(db)};
}

}  // namespace vl_api
