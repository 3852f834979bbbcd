// The failure of a database operation: an SQLite error with its (extended)
// result code, a pool that ran out of patience or was closed, or settings that
// cannot be used.
#pragma once

#include <string>

struct sqlite3;

namespace vl_api {

struct DbError {
  enum class Kind { Database, PoolTimedOut, PoolClosed, Configuration, Decode, RowNotFound };
  Kind kind = Kind::Database;
  int code = 0;  // SQLite's extended result code, for Kind::Database
  std::string message;

  // "error returned from database: (code: 14) unable to open database file",
  // "pool timed out while waiting for an open connection", ...
  std::string to_string() const;
  // Database(SqliteError { code: 14, message: "unable to open database file" }), PoolTimedOut, ...
  std::string debug() const;

  // The connection's latest error; `rc` stands in when the handle has none.
  static DbError from_sqlite(sqlite3* db, int rc);
  static DbError pool_timed_out() { return DbError{Kind::PoolTimedOut, 0, {}}; }
  static DbError pool_closed() { return DbError{Kind::PoolClosed, 0, {}}; }
  // A query that expected a row found none.
  static DbError row_not_found() { return DbError{Kind::RowNotFound, 0, {}}; }
  static DbError configuration(std::string message) { return DbError{Kind::Configuration, 0, std::move(message)}; }
  // A stored value that does not fit its type: "invalid value 7 for enum ApiTier".
  static DbError decode(std::string column, std::string message) {
    return DbError{Kind::Decode, 0, "error occurred while decoding column \"" + column + "\": " + message};
  }
};

}  // namespace vl_api
