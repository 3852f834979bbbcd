#include "app/service.h"

#include "app/access_layers.h"
#include "app/responses.h"

namespace vl_api {

ApiService::ApiService(AppState state, std::map<std::string_view, Handler> handlers)
    : state_(std::move(state)), router_(route_table()), handlers_(std::move(handlers)) {}

void ApiService::handle(vl::http::Request request, vl::http::Responder respond) const {
  if (request.method == "OPTIONS") {
    respond(preflight_response());
    return;
  }
  const RouteMatch match = router_.match(request.method, request.target);
  const Next next = [this, match](vl::http::Request request, vl::http::Responder respond) {
    route(match, std::move(request), std::move(respond));
  };
  switch (match.group) {
    case AccessGroup::Public:
    case AccessGroup::Webhook:
      next(std::move(request), std::move(respond));
      return;
    case AccessGroup::ApiKey:
      require_api_key(state_.db, std::move(request), std::move(respond), next);
      return;
    case AccessGroup::Admin:
      require_master_key(state_, std::move(request), std::move(respond), next);
      return;
  }
}

void ApiService::route(const RouteMatch& match, vl::http::Request request, vl::http::Responder respond) const {
  switch (match.kind) {
    case RouteMatch::Kind::Found: {
      // HEAD runs the GET handler; the server sends its head without the body.
      const auto handler = handlers_.find(match.route->handler);
      if (handler == handlers_.end()) {
        respond(not_implemented(match.route->method, match.route->path));
        return;
      }
      handler->second(HandlerContext{state_, std::move(request), match.param}, std::move(respond));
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
  options.max_body_bytes = kBodyLimit;
  options.on_body_too_large = [](const vl::http::Request&) {
    return vl::http::make_response(413, "text/plain; charset=utf-8",
                                   "Failed to buffer the request body: length limit exceeded");
  };
  options.extra_headers = cors_headers();
  return options;
}

}  // namespace vl_api
