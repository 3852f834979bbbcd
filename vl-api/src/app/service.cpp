#include "app/service.h"

#include "handlers/early_call.h"
#include "handlers/webhook_auth.h"
#include "request/request_body.h"
#include "request/responses.h"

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
    case AccessGroup::Webhook: next(std::move(request), std::nullopt, std::move(respond)); return;
    case AccessGroup::ApiKey:
      require_api_key(*state_->key_checks, std::move(request), std::move(respond), std::move(next));
      return;
    case AccessGroup::Admin:
      require_master_key(*state_, std::move(request), std::move(respond), std::move(next));
      return;
  }
}

void ApiService::decide_head(const vl::http::Request& head, vl::http::HeadReply decide) const {
  // OPTIONS is the cross-origin layer's, outside the access layers.
  if (head.method == "OPTIONS") return decide({});
  RouteMatch match = router_.match(head.method, head.target);
  auto go_on = [self = shared_from_this()](RouteMatch match, std::optional<AuthInfo> auth,
                                           std::shared_ptr<EarlyCall> early_call = nullptr) {
    vl::http::HeadDecision decision;
    decision.on_request = [self, match = std::move(match), auth = std::move(auth), early_call = std::move(early_call)](
                              vl::http::Request request, vl::http::Responder respond) {
      self->route(match, std::move(request), auth, std::move(respond), early_call);
    };
    return decision;
  };
  auto refuse = [](vl::http::Response answer) {
    vl::http::HeadDecision decision;
    decision.answer = std::move(answer);
    return decision;
  };
  // Routes without an access layer go on to the request handler as usual.
  switch (match.group) {
    case AccessGroup::Public: return decide({});
    case AccessGroup::Webhook:
      if (match.kind == RouteMatch::Kind::Found) {
        if (auto refused = webhook_head_refusal(match.route->name, head, state_->config.webhooks, kBodyLimit)) {
          return decide(refuse(std::move(*refused)));
        }
      }
      return decide({});
    case AccessGroup::Admin: {
      // The layer sees only the head; the request it passes is the one the server reads in full.
      vl::http::Request copy{head.method, head.target, head.headers, {}, head.version, false};
      require_master_key(
          *state_, std::move(copy),
          vl::http::Responder([decide, refuse](vl::http::Response answer) { decide(refuse(std::move(answer))); },
                              vl::http::no_answer()),
          [decide, go_on, match](vl::http::Request, std::optional<AuthInfo> auth, vl::http::Responder) {
            decide(go_on(match, std::move(auth)));
          });
      return;
    }
    case AccessGroup::ApiKey: {
      vl::http::Request copy{head.method, head.target, head.headers, {}, head.version, false};
      // A route that only reads from the node has that read begun while the
      // key check's commit runs; the handler, run after it, takes its outcome.
      std::shared_ptr<EarlyCall> early_call;
      std::function<void()> passing;
      if (match.route && !match.route->node_read.empty() && state_->node_calls) {
        early_call = std::make_shared<EarlyCall>(match.route->node_read);
        passing = [early_call, calls = state_->node_calls] { early_call->start(*calls); };
      }
      require_api_key(
          *state_->key_checks, std::move(copy),
          vl::http::Responder([decide, refuse](vl::http::Response answer) { decide(refuse(std::move(answer))); },
                              vl::http::no_answer()),
          [decide, go_on, match, early_call](vl::http::Request, std::optional<AuthInfo> auth, vl::http::Responder) {
            decide(go_on(match, std::move(auth), early_call));
          },
          std::move(passing));
      return;
    }
  }
}

void ApiService::route(const RouteMatch& match, vl::http::Request request, std::optional<AuthInfo> auth,
                       vl::http::Responder respond, std::shared_ptr<EarlyCall> early_call) const {
  switch (match.kind) {
    case RouteMatch::Kind::Found: {
      if (request.body.size() > kInPlaceBodyBytes && large_bodies_) {
        large_bodies_([self = shared_from_this(), match, request = std::move(request), auth = std::move(auth),
                       respond = std::move(respond), early_call = std::move(early_call)]() mutable {
          self->run_handler(match, std::move(request), std::move(auth), std::move(respond), std::move(early_call));
        });
        return;
      }
      run_handler(match, std::move(request), std::move(auth), std::move(respond), std::move(early_call));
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
                             vl::http::Responder respond, std::shared_ptr<EarlyCall> early_call) const {
  // A read whose client has left by its turn (behind a pool's queue or a key
  // check) gives nothing but its answer: it is not run. Anything else runs,
  // so that a client that sent a change and left loses none.
  if (request.method == "GET" && respond.caller() && respond.caller()->gone()) return;
  HandlerContext context{state_,      std::move(request), std::move(auth),      std::nullopt,
                         match.route, respond.caller(),   std::move(early_call)};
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

std::size_t ApiService::answer_bound(const vl::http::Request& request) const {
  // Text echoed in a JSON string takes at most six bytes per byte (\u0000).
  const std::size_t echoed = 6 * (request.target.size() + request.body.size());
  // Preflights, 404 and 405 answer with headers alone.
  if (request.method == "OPTIONS") return kFixedFormAnswer + echoed;
  const RouteMatch match = router_.match(request.method, request.target);
  if (match.kind != RouteMatch::Kind::Found) return kFixedFormAnswer + echoed;
  if (match.route->answer_bytes == 0) return vl::http::kDefaultBodyLimit;
  return match.route->answer_bytes + echoed;
}

vl::http::Options ApiService::server_options(std::shared_ptr<const ApiService> service, std::string address,
                                             std::uint16_t port) {
  vl::http::Options options;
  options.address = std::move(address);
  options.port = port;
  options.on_head_async = [service](const vl::http::Request& head, vl::http::HeadReply decide) {
    service->decide_head(head, std::move(decide));
  };
  options.answer_bytes = [service](const vl::http::Request& request) { return service->answer_bound(request); };
  options.on_busy = [](const vl::http::Request&) {
    return json_error(503, "server_busy", "Server is busy, try again later");
  };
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
