// How the handlers reach the node: one JSON-RPC 2.0 call per operation, made
// by the request's own event loop where the node's address allows it
// (client/loop_client.h), else through the service's shared HTTP client. A call ends either in the result's
// JSON text or in the ready 502 "rpc_error" answer, so that handlers only
// decide what to build from a success.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "common/http/message.h"
#include "common/result.h"
#include "request/app_state.h"
#include "request/handler.h"

namespace vl_api {

// Success: the result as JSON text, members of every object in byte order
// of their names, numbers exactly as the node wrote them.
using RpcResult = vl::Result<std::string, vl::http::Response>;
// Runs once, on the calling loop's thread when the loop made the call, else on
// the HTTP client's thread.
using RpcDone = std::function<void(RpcResult result)>;

// Both calls are made for the request of `context`, and abandoned, `done`
// unrun, when its client goes away first.
//
// A call without parameters, shared with the requests that want the same one
// at the same time (handlers/shared_calls.h). A node that cannot be reached is
// also logged, as one ERROR line per call sent.
void rpc_call(const HandlerContext& context, std::string_view method, RpcDone done);
// A call with `params_json`, one JSON value, sent even when it is null. Not
// logged: a handler that passes a caller's input on answers for it itself.
void rpc_call_with_params(const HandlerContext& context, std::string_view method, std::string params_json,
                          RpcDone done);

// What both calls do: one POST to the node at `node`, no retry.
// `log_send_failure`: write the ERROR line when the node cannot be reached.
// `caller`: whose leaving abandons the call; none, the call always runs.
// `timeout`: the call's own deadline instead of the client's.
void send_rpc(HttpClient& client, const RpcConfig& node, std::string_view method,
              std::optional<std::string> params_json, bool log_send_failure, RpcDone done,
              std::shared_ptr<vl::http::Caller> caller = nullptr,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The exact request body: {"id":1,"jsonrpc":"2.0","method":...[,"params":...]}.
std::string rpc_request_body(std::string_view method, const std::optional<std::string>& params_json);

// The node's answer (or the failure to get one) as the handlers see it.
RpcResult map_rpc_outcome(HttpOutcome outcome, bool log_send_failure);

// The 502 answer {"error":"rpc_error","message":...} with `message_json`
// (one JSON value) as its message.
vl::http::Response rpc_error_response(std::string_view message_json);

}  // namespace vl_api
