// GET /validators, /network/peers, /sustainability, /audit and /docs. The
// reports never fail because of the node: a failed status call is shown as
// null inside a normal answer, and its only trace is the node client's log line.
#include <chrono>
#include <functional>

#include "db/api_keys.h"
#include "handlers/handlers.h"
#include "handlers/node_client.h"
#include "handlers/reports.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

void report(const HandlerContext& context, vl::http::Responder respond,
            std::function<std::string(const NodeStatus&)> build) {
  rpc_call(context, "node_status", [respond = std::move(respond), build = std::move(build)](RpcResult result) {
    const NodeStatus node_status = result ? NodeStatus(std::move(result).value()) : std::nullopt;
    respond(json_text_response(200, build(node_status)));
  });
}

}  // namespace

void get_validators(HandlerContext context, vl::http::Responder respond) {
  report(context, std::move(respond), validators_answer);
}

void get_network_peers(HandlerContext context, vl::http::Responder respond) {
  report(context, std::move(respond), network_peers_answer);
}

void get_sustainability(HandlerContext context, vl::http::Responder respond) {
  report(context, std::move(respond), sustainability_answer);
}

void get_audit(HandlerContext context, vl::http::Responder respond) {
  report(context, std::move(respond), [](const NodeStatus& node_status) {
    // The time is read once the node call is over.
    return audit_answer(node_status, rfc3339_utc(std::chrono::system_clock::now()));
  });
}

void get_docs(HandlerContext, vl::http::Responder respond) { respond(json_text_response(200, docs_answer())); }

}  // namespace vl_api::handlers
