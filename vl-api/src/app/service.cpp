#include "app/service.h"

#include "app/request_body.h"
#include "app/responses.h"

namespace vl_api {

ApiService::ApiService(AppState state, Post post)
    : state_(std::move(state)), post_(std::move(post)), router_(route_table()) {}

void ApiService::handle(vl::http::Request request, vl::http::Responder respond) const {
  if (request.method == "OPTIONS") {
    respond(preflight_response());
    return;
  }
  RouteMatch match = router_.match(request.method, request.target);
  const AccessGroup group = match.group;
  // The service outlives the server and every request it serves.
  Next next = [this, match = std::move(match)](vl::http::Request request, std::optional<AuthInfo> auth,
                                                vl::http::Responder respond) {
    route(match, std::move(request), std::move(auth), std::move(respond));
  };
  switch (group) {
    case AccessGroup::Public:
    case AccessGroup::Webhook:
      next(std::move(request), std::nullopt, std::move(respond));
      return;
    case AccessGroup::ApiKey:
      require_api_key(state_.db, post_, std::move(request), std::move(respond), std::move(next));
      return;
    case AccessGroup::Admin:
      require_master_key(state_, std::move(request), std::move(respond), std::move(next));
      return;
  }
}

void ApiService::route(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
                       vl::http::Responder respond) const {
  switch (match.kind) {
    case RouteMatch::Kind::Found: {
      HandlerContext context{state_, std::move(request), std::move(auth), std::nullopt, match.route, respond.caller()};
      if (match.param) {
        auto decoded = decode_path_param(match.param->name, match.param->raw);
        if (!decoded) {
          respond(std::move(decoded).error());
          return;
        }
        context.path_param = std::move(decoded).value();
      }
      // HEAD runs the GET handler; the server sends its head without the body.
      match.route->handler(std::move(context), std::move(respond));
      return;
    }
    case RouteMatch::Kind::MethodNotAllowed: {
      vl::http::Response answer;
      answer.status = 405;
      answer.headers.push_back({"allow", match.allow});
      respond(std::move(answer));
      return;
    }
    case RouteMatch::Kind::NotFound: {
      vl::http::Response answer;
      answer.status = 404;
      respond(std::move(answer));
      return;
    }
  }
}

vl::http::Options ApiService::server_options(const ApiService& service, std::string address, std::uint16_t port) {
  vl::http::Options options;
  options.address = std::move(address);
  options.port = port;
  options.on_request = [&service](vl::http::Request request, vl::http::Responder respond) {
    service.handle(std::move(request), std::move(respond));
  };
  // A handler that fails leaves its client without an answer; the server,
  // the pool and the run time write its text to standard error.
  options.on_handler_failure = vl::http::no_answer();
  // A body over the limit is never buffered whole; whether it is refused is
  // up to the handler, after the access layers (request_body.h).
  options.max_body_bytes = kBodyLimit;
  options.deliver_over_limit = true;
  options.extra_headers = cors_headers();
  return options;
}

}  // namespace vl_api
