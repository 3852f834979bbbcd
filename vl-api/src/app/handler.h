// What a route's handler receives, and the table from handler names to
// handlers. Handlers answer through their responder, from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "app/router.h"
#include "common/http/server.h"

namespace vl_api {

struct HandlerContext {
  AppState state;  // the request's own copy
  vl::http::Request request;
  std::optional<PathParam> param;
};

using Handler = std::function<void(HandlerContext context, vl::http::Responder respond)>;

// A handler for every route of the table. Routes whose handlers are not built
// yet answer 501 with the JSON error body, never a made-up success.
std::map<std::string_view, Handler> make_handlers();

}  // namespace vl_api
