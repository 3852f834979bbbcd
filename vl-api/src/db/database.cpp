/*
 * Builds the service's Database from two pools on one file, the second capped at one connection,
 * then applies the schema through a blocking job before returning it.
 */
#include "db/database.h"

#include "db/schema.h"

namespace vl_api {

vl::Result<Database, DbError> Database::connect(const std::string& path, PoolOptions options) {
  const ConnectionSettings settings{.path = path};
  PoolOptions writer = options;
  // Only the cap differs: the write lane keeps the caller's acquire, idle and lifetime limits.
  writer.max_connections = 1;
  auto readers = ConnectionPool::create(settings, options);
  if (!readers) return vl::Err(std::move(readers).error());
  auto writers = ConnectionPool::create(settings, writer);
  if (!writers) return vl::Err(std::move(writers).error());
  Database db(std::move(readers).value(), std::move(writers).value(), options.acquire_timeout);
  // The first job opens the first connection, which then stays in the pool.
  auto schema = db.run_blocking([](Connection& connection) { return apply_schema(connection); });
  if (!schema) return vl::Err(std::move(schema).error());
  return db;
}

}  // namespace vl_api
