#include "app/service.h"

#include "app/request_body.h"
#include "app/responses.h"

namespace vl_api {

ApiService::ApiService(std::shared_ptr<const AppState> state, Post large_bodies)
    : state_(std::move(state)), large_bodies_(std::move(large_bodies)), router_(route_table()) {}

void ApiService::handle(vl::http::Request request, vl::http::Responder respond) const {
  if (request.method == "OPTIONS") {
    respond(preflight_response());
    return;
  }
  RouteMatch match = router_.match(request.method, request.target);
  const AccessGroup group = match.group;
  // The rest of the chain may run after the server is gone: it holds the service.
  Next next = [self = shared_from_this(), match = std::move(match)](
                  vl::http::Request request, std::optional<AuthInfo> auth, vl::http::Responder respond) {
    self->route(match, std::move(request), std::move(auth), std::move(respond));
  };
  switch (group) {
    case AccessGroup::Public:
    case AccessGroup::Webhook:
      next(std::move(request), std::nullopt, std::move(respond));
      return;
    case AccessGroup::ApiKey:
      require_api_key(*state_->key_checks, std::move(request), std::move(respond), std::move(next));
      return;
    case AccessGroup::Admin:
      require_master_key(*state_, std::move(request), std::move(respond), std::move(next));
      return;
  }
}

void ApiService::route(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
                       vl::http::Responder respond) const {
  switch (match.kind) {
    case RouteMatch::Kind::Found: {
      if (request.body.size() > kInPlaceBodyBytes && large_bodies_) {
        large_bodies_([self = shared_from_this(), match, request = std::move(request), auth = std::move(auth),
                       respond = std::move(respond)]() mutable {
          self->run_handler(match, std::move(request), std::move(auth), std::move(respond));
        });
        return;
      }
      run_handler(match, std::move(request), std::move(auth), std::move(respond));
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

void ApiService::run_handler(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
                             vl::http::Responder respond) const {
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
}

vl::http::Options ApiService::server_options(std::shared_ptr<const ApiService> service, std::string address,
                                             std::uint16_t port) {
  vl::http::Options options;
  options.address = std::move(address);
  options.port = port;
  options.on_request = [service = std::move(service)](vl::http::Request request, vl::http::Responder respond) {
    service->handle(std::move(request), std::move(respond));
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
