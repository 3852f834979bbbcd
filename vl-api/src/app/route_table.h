// Every route of the service, in registration order (rows: request/route_row.h).
#pragma once

#include <span>

#include "request/route_row.h"

namespace vl_api {

std::span<const RouteRow> route_table();

}  // namespace vl_api
