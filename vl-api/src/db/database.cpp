#include "db/database.h"

#include "db/schema.h"

namespace vl_api {

vl::Result<Database, DbError> Database::connect(const std::string& path, PoolOptions options) {
  const ConnectionSettings settings{.path = path};
  PoolOptions writer = options;
  writer.max_connections = 1;
  Database db(std::make_shared<ConnectionPool>(settings, options), std::make_shared<ConnectionPool>(settings, writer),
              options.acquire_timeout);
  // The first job opens the first connection, which then stays in the pool.
  auto schema = db.run_blocking([](Connection& connection) { return apply_schema(connection); });
  if (!schema) return vl::Err(std::move(schema).error());
  return db;
}

}  // namespace vl_api
