// The service's tables and indexes. Every statement is "IF NOT EXISTS", so the
// script runs at every start and leaves an existing database as it is.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "db/connection.h"

namespace vl_api {

// The statements in the order they run; each commits by itself.
std::span<const std::string_view> schema_statements();

// Runs the statements in order and stops at the first that fails; those before
// it stay done.
vl::Result<void, DbError> apply_schema(Connection& connection);

}  // namespace vl_api
