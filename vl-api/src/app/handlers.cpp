#include "app/handler.h"

#include "app/responses.h"
#include "app/route_table.h"

namespace vl_api {

std::map<std::string_view, Handler> make_handlers() {
  std::map<std::string_view, Handler> handlers;
  for (const RouteSpec& route : route_table()) {
    handlers.emplace(route.handler, [&route](HandlerContext, vl::http::Responder respond) {
      respond(not_implemented(route.method, route.path));
    });
  }
  return handlers;
}

}  // namespace vl_api
