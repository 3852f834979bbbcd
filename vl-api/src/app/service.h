// The path of one request through the service: the cross-origin layer answers
// every OPTIONS request; otherwise the route is found, the access layer of its
// group (the API-key layer for a path that matches nothing) runs, and the
// handler answers, or 405 with the path's methods, or 404.
#pragma once

#include <map>
#include <string_view>

#include "app/app_state.h"
#include "app/handler.h"
#include "app/router.h"
#include "common/http/server.h"

namespace vl_api {

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

class ApiService {
 public:
  ApiService(AppState state, std::map<std::string_view, Handler> handlers);

  void handle(vl::http::Request request, vl::http::Responder respond) const;

  // The server settings that carry the service's layers: the body limit and
  // its answer, and the cross-origin headers on every answer, the server's own
  // included. `service` must outlive the server.
  static vl::http::Options server_options(const ApiService& service, std::string address, std::uint16_t port);

 private:
  void route(const RouteMatch& match, vl::http::Request request, vl::http::Responder respond) const;

  AppState state_;
  Router router_;
  std::map<std::string_view, Handler> handlers_;
};

}  // namespace vl_api
