// One row of the route table: a route's method and path, the handler that
// answers it and the access group that guards it. Each row holds its handler
// itself, so a route cannot lose its handler to a mistyped name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http/server.h"

namespace vl_api {

struct HandlerContext;
// Answers through `respond`, at once or later from any thread.
using Handler = void (*)(HandlerContext context, vl::http::Responder respond);

enum class AccessGroup : std::uint8_t {
  Public,   // no check
  ApiKey,   // require_api_key; also guards the answer for paths that match nothing
  Admin,    // require_master_key; mounted under /admin
  Webhook,  // no access layer, each handler checks its sender; mounted under /webhooks
};

struct RouteRow {
  std::string_view method;
  std::string_view path;  // a segment ":name" matches one non-empty segment
  std::string_view name;  // the handler's name, for logs and tests
  AccessGroup group;
  Handler handler = nullptr;
  // The node call without parameters that is all the handler reads, if it is
  // one: the key layer may begin it before the key check's commit returns.
  std::string_view node_read = {};
  // The most its answer takes beside what it echoes of the request, where its
  // answer has a fixed form; 0: up to the server's answer limit. The server
  // holds that much room for the answer while it is made.
  std::size_t answer_bytes = 0;
};

// The room for a few fields and an answer's headers.
inline constexpr std::size_t kFixedFormAnswer = 4 * 1024;

}  // namespace vl_api
