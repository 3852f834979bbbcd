// The path of one request through the service: the cross-origin layer answers
// every OPTIONS request; otherwise the route is found, the access layer of its
// group (the API-key layer for a path that matches nothing) runs, and the
// handler answers, or 405 with the path's methods, or 404.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/access_layers.h"
#include "app/router.h"
#include "common/http/server.h"
#include "request/app_state.h"
#include "request/handler.h"

namespace vl_api {

inline constexpr std::size_t kBodyLimit = vl::http::kDefaultBodyLimit;
// Bodies up to this size are read on the connection's loop; larger ones, whose
// parsing would hold up the loop's other connections, on `large_bodies`.
inline constexpr std::size_t kInPlaceBodyBytes = 16 * 1024;

// Runs work on threads that serve no connection.
using Post = std::function<void(std::function<void()> work)>;

class ApiService : public std::enable_shared_from_this<ApiService> {
 public:
  // Handlers run on the loop of their request's connection, those with a body
  // over kInPlaceBodyBytes on `large_bodies`.
  ApiService(std::shared_ptr<const AppState> state, Post large_bodies);

  void handle(vl::http::Request request, vl::http::Responder respond) const;
  // The same layers on a request's head, before its body is read: a request
  // they refuse is answered without its body; one they pass goes on with
  // what they found, and the server reads its body only then.
  void decide_head(const vl::http::Request& head, vl::http::HeadReply decide) const;
  // The most the answer to a whole request can take: a route's fixed form
  // with what it may echo of the request, else the server's answer limit.
  std::size_t answer_bound(const vl::http::Request& request) const;

  // The server settings that carry the service's layers: the body limit (its
  // 413 given only by a handler that reads the body), and the cross-origin
  // headers on every answer, the server's own included. The server's handler
  // holds the service.
  static vl::http::Options server_options(std::shared_ptr<const ApiService> service, std::string address,
                                          std::uint16_t port);

 private:
  void route(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
             vl::http::Responder respond, std::shared_ptr<EarlyCall> early_call = nullptr) const;
  void run_handler(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
                   vl::http::Responder respond, std::shared_ptr<EarlyCall> early_call) const;

  const std::shared_ptr<const AppState> state_;
  const Post large_bodies_;
  Router router_;
};

}  // namespace vl_api
