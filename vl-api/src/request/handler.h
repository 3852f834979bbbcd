// What a route's handler receives. Everything in it is the request's own or
// shared by ownership: a handler may keep it for as long as its work runs, on
// any thread.
//
// A handler reads a JSON body with read_json_body (request/request_body.h) and
// answers JSON with json_response (request/responses.h), whose objects keep their
// keys in alphabetical order as every answer of the service does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/http/server.h"
#include "request/app_state.h"
#include "request/auth_info.h"
#include "request/route_row.h"

namespace vl_api {

class EarlyCall;

struct HandlerContext {
  std::shared_ptr<const AppState> state;  // shared by every request, never copied
  vl::http::Request request;
  // The caller, on every route of the API-key group; empty elsewhere.
  std::optional<AuthInfo> auth;
  // The route's path parameter, percent-decoded; empty on routes without one.
  std::optional<std::string> path_param;
  const RouteRow* route = nullptr;  // the table's row: lives as long as the program
  // The client waiting for the answer: work done only for it stops when it leaves.
  std::shared_ptr<vl::http::Caller> caller;
  // The node read the key layer began for this request, if it began one.
  std::shared_ptr<EarlyCall> early_call;
};

}  // namespace vl_api
