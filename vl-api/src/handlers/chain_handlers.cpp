// GET /status, /blocks/count, /blocks/genesis, /blocks/:id, /accounts/:address
// and POST /transactions: one node call each. Every failed call but the
// health check's is answered with the node client's 502 as it stands.
#include <chrono>

#include "common/json/writer.h"
#include "handlers/block_id.h"
#include "handlers/handlers.h"
#include "handlers/node_client.h"
#include "handlers/reports.h"
#include "handlers/submit_transaction.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

// {"<key>": result}, or the 502 of the failed call.
RpcDone answer_wrapped(std::string_view key, vl::http::Responder respond) {
  // The key is captured as a view; both callers here pass string literals, so it outlives the
  // callback.
  return [key, respond = std::move(respond)](RpcResult result) {
    if (!result) return respond(std::move(result).error());
    std::string body;
    // The node's result goes in as raw JSON text. For example, a result of 42 gives
    // {"block_count":42}.
    vl::json::Writer(body, vl::json::KeyOrder::Sorted).begin_object().key(key).raw(*result).end_object();
    respond(json_text_response(200, std::move(body)));
  };
}

// The result as the answer's whole body, or the 502 of the failed call.
RpcDone answer_unchanged(vl::http::Responder respond) {
  return [respond = std::move(respond)](RpcResult result) {
    // A failure is already the node client's 502 answer and is sent unchanged.
    if (!result) return respond(std::move(result).error());
    respond(json_text_response(200, std::move(result).value()));
  };
}

// Wraps one text as a one-element JSON array, with the Writer escaping it; for example, abc gives
// ["abc"].
std::string one_param(std::string_view text) {
  std::string params;
  vl::json::Writer(params).begin_array().string(text).end_array();
  return params;
}

}  // namespace

void get_status(HandlerContext context, vl::http::Responder respond) {
  // Measured before the node call, so a slow node does not add to the uptime.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - context.state->started_at);
  // The steady clock never goes back, so the count is not negative before the cast.
  const auto seconds = static_cast<std::uint64_t>(uptime.count());
  rpc_call(context, "node_status", [seconds, respond = std::move(respond)](RpcResult result) {
    // A failed call leaves the NodeStatus empty, and status_answer then writes the node as null
    // with status 200.
    const NodeStatus node_status = result ? NodeStatus(std::move(result).value()) : std::nullopt;
    respond(json_text_response(200, status_answer(seconds, node_status)));
  });
}

void get_block_count(HandlerContext context, vl::http::Responder respond) {
  // The method constant is the one the route table names, so rpc_call's take can pick up a read
  // the key layer already began.
  rpc_call(context, kBlockCountMethod, answer_wrapped("block_count", std::move(respond)));
}

void get_genesis(HandlerContext context, vl::http::Responder respond) {
  rpc_call(context, kGenesisMethod, answer_wrapped("genesis_hash", std::move(respond)));
}

void get_block(HandlerContext context, vl::http::Responder respond) {
  // A missing or non-numeric id asks for block 0. For example, "abc" sends [0] and "+12" sends
  // [12].
  const std::uint64_t number = parse_block_id(context.path_param.value_or(""));
  std::string params;
  vl::json::Writer(params).begin_array().u64(number).end_array();
  rpc_call_with_params(context, "vl_getBlock", std::move(params), answer_unchanged(std::move(respond)));
}

void get_account(HandlerContext context, vl::http::Responder respond) {
  // The address goes to the node as a JSON string as received; a missing path parameter sends
  // [""].
  rpc_call_with_params(context, "vl_getAccount", one_param(context.path_param.value_or("")),
                       answer_unchanged(std::move(respond)));
}

void submit_transaction(HandlerContext context, vl::http::Responder respond) {
  // A body that cannot be read gets read_json_body's error answer, and the node is never called.
  auto request = read_json_body<SubmitTransactionRequest>(context.request, read_submit_transaction);
  if (!request) return respond(std::move(request).error());
  rpc_call_with_params(context, "vl_submitTransaction", submit_params(*request),
                       [respond = std::move(respond)](RpcResult result) {
                         if (!result) return respond(std::move(result).error());
                         std::string body;
                         // The node's result becomes tx_hash as raw JSON of whatever type it is.
                         // For example, a result of "abc" gives
                         // {"status":"accepted","tx_hash":"abc"}.
                         vl::json::Writer(body, vl::json::KeyOrder::Sorted)
                             .begin_object()
                             .key("status")
                             .string("accepted")
                             .key("tx_hash")
                             .raw(*result)
                             .end_object();
                         respond(json_text_response(200, std::move(body)));
                       });
}

}  // namespace vl_api::handlers
