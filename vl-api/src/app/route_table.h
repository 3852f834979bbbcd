// Every route of the service, in registration order, with its handler's name
// and the access group that guards it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vl_api {

enum class AccessGroup : std::uint8_t {
  Public,   // no check
  ApiKey,   // require_api_key; also guards the answer for paths that match nothing
  Admin,    // require_master_key; mounted under /admin
  Webhook,  // no access layer, each handler checks its sender; mounted under /webhooks
};

struct RouteSpec {
  std::string_view method;
  std::string_view path;  // a segment ":name" matches one non-empty segment
  std::string_view handler;
  AccessGroup group;
};

std::span<const RouteSpec> route_table();

}  // namespace vl_api
