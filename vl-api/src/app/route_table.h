// Every route of the service, in registration order (rows: request/route_spec.h).
#pragma once

#include <span>

#include "request/route_spec.h"

namespace vl_api {

std::span<const RouteSpec> route_table();

}  // namespace vl_api
