#include "handlers/node_client.h"

#include <map>

#include <fmt/format.h>

#include "client/loop_client.h"
#include "common/http/this_loop.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "handlers/early_call.h"
#include "handlers/json_copy.h"
#include "handlers/shared_calls.h"

namespace vl_api {

namespace {

constexpr std::string_view kLogTarget = "vl_api::handlers";

std::string json_text(std::string_view text) {
  std::string out;
  vl::json::Writer(out).string(text);
  return out;
}

RpcResult text_failure(std::string_view prefix, std::string_view description) {
  return vl::Err(rpc_error_response(json_text(std::string(prefix) + std::string(description))));
}

// Reads the node's answer body: "result" before "error", and any other body,
// an object without either included, is itself the result.
RpcResult read_answer(std::string_view body) {
  vl::json::Reader reader(body);
  std::string whole;
  vl::json::Writer writer(whole, vl::json::KeyOrder::Sorted);
  std::map<std::string, std::string> members;  // a repeated member keeps its last value
  const bool object = reader.peek() == '{';
  vl::json::Status status;
  if (object) {
    status = reader.read_map([&](std::string_view key) {
      std::string value;
      vl::json::Writer member(value, vl::json::KeyOrder::Sorted);
      vl::json::Status copied = copy_json_value(reader, member);
      members.insert_or_assign(std::string(key), std::move(value));
      return copied;
    });
  } else {
    status = copy_json_value(reader, writer);
  }
  if (status) status = reader.end();
  if (!status) return text_failure("Invalid RPC response: ", status.error().to_string());
  if (!object) return whole;

  if (auto result = members.find("result"); result != members.end()) return std::move(result->second);
  if (auto error = members.find("error"); error != members.end()) return vl::Err(rpc_error_response(error->second));
  writer.begin_object();
  for (const auto& [key, value] : members) writer.key(key).raw(value);
  writer.end_object();
  return whole;
}

}  // namespace

void send_rpc(HttpClient& client, const RpcConfig& node, std::string_view method,
              std::optional<std::string> params_json, bool log_send_failure, RpcDone done,
              std::shared_ptr<vl::http::Caller> caller, std::optional<std::chrono::milliseconds> timeout) {
  // The host goes in as configured: a text that forms no URL fails the call, not the start.
  client.post(
      fmt::format("http://{}:{}/", node.host, node.port), "application/json", rpc_request_body(method, params_json),
      [log_send_failure, done = std::move(done)](HttpOutcome outcome) {
        done(map_rpc_outcome(std::move(outcome), log_send_failure));
      },
      std::move(caller), timeout);
}

std::string rpc_request_body(std::string_view method, const std::optional<std::string>& params_json) {
  std::string body;
  vl::json::Writer writer(body);
  writer.begin_object().key("id").u64(1).key("jsonrpc").string("2.0").key("method").string(method);
  if (params_json) writer.key("params").raw(*params_json);
  writer.end_object();
  return body;
}

vl::http::Response rpc_error_response(std::string_view message_json) {
  std::string body;
  vl::json::Writer writer(body, vl::json::KeyOrder::Sorted);
  writer.begin_object().key("error").string("rpc_error").key("message").raw(message_json).end_object();
  return vl::http::make_response(502, "application/json", std::move(body));
}

RpcResult map_rpc_outcome(HttpOutcome outcome, bool log_send_failure) {
  if (!outcome) {
    const HttpFailure& failure = outcome.error();
    if (failure.stage == HttpFailure::Stage::Read) {
      return text_failure("Invalid RPC response: ", failure.description);
    }
    if (log_send_failure) vl::log::error(kLogTarget, "RPC call failed: " + failure.description);
    return text_failure("Failed to reach Velmora node: ", failure.description);
  }
  // The HTTP status plays no part: a node's error page is judged by its body alone.
  return read_answer(outcome->body);
}

void rpc_call(const HandlerContext& context, std::string_view method, RpcDone done) {
  if (context.early_call && context.early_call->take(method, done, context.caller)) return;
  context.state->node_calls->call(method, context.caller, std::move(done));
}

void rpc_call_with_params(const HandlerContext& context, std::string_view method, std::string params_json,
                          RpcDone done) {
  const AppState& state = *context.state;
  // On a server loop, where the node's address allows, the loop calls the node
  // itself, as it does for the shared calls; elsewhere the client's threads do.
  if (boost::asio::io_context* loop = vl::http::this_loop();
      loop && state.node_calls && state.node_calls->loops_may_call()) {
    loop_post(
        *loop, state.config.rpc, rpc_request_body(method, params_json),
        [done = std::move(done)](HttpOutcome outcome) {
          done(map_rpc_outcome(std::move(outcome), /*log_send_failure=*/false));
        },
        context.caller, state.http_client->options());
    return;
  }
  send_rpc(*state.http_client, state.config.rpc, method, std::move(params_json), false, std::move(done),
           context.caller);
}

}  // namespace vl_api
