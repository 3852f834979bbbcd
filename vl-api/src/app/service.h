// The path of one request through the service: the cross-origin layer answers
// every OPTIONS request; otherwise the route is found, the access layer of its
// group (the API-key layer for a path that matches nothing) runs, and the
// handler answers, or 405 with the path's methods, or 404.
#pragma once

#include <cstdint>
#include <string>

#include "app/access_layers.h"
#include "app/app_state.h"
#include "app/handler.h"
#include "app/router.h"
#include "common/http/server.h"

namespace vl_api {

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

class ApiService {
 public:
  // `post` runs the rest of a request on the serving threads once the
  // API-key layer's database work is done.
  ApiService(AppState state, Post post);

  void handle(vl::http::Request request, vl::http::Responder respond) const;

  // The server settings that carry the service's layers: the body limit (its
  // 413 given only by a handler that reads the body), and the cross-origin
  // headers on every answer, the server's own included. `service` must
  // outlive the server.
  static vl::http::Options server_options(const ApiService& service, std::string address, std::uint16_t port);

 private:
  void route(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
             vl::http::Responder respond) const;

  AppState state_;
  Post post_;
  Router router_;
};

}  // namespace vl_api
