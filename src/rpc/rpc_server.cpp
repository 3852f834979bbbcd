#include "rpc/rpc_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

#include "common/text.h"
#include "common/work_pool.h"
#include "rpc/envelope.h"

namespace velmora::rpc {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kMethodNotAllowed = "Used HTTP Method is not allowed. POST is required\n";
constexpr std::string_view kUnsupportedContentType =
    "Supplied content type is not allowed. Content-Type: application/json is required\n";
constexpr std::string_view kTooManyConnections = "Too many connections. Please try again later.";

bool is_json_content_type(const std::string* value) {
  static constexpr std::array<std::string_view, 6> kAccepted = {
      "application/json",     "application/json; charset=utf-8",     "application/json;charset=utf-8",
      "application/json-rpc", "application/json-rpc; charset=utf-8", "application/json-rpc;charset=utf-8",
  };
  if (!value) return false;
  return std::any_of(kAccepted.begin(), kAccepted.end(),
                     [&](std::string_view accepted) { return vl::equals_ignoring_case(*value, accepted); });
}

vl::http::Response plain_text(int status, std::string_view text) {
  return vl::http::make_response(status, "text/plain", std::string(text));
}

vl::http::Response json_answer(int status, std::string body) {
  return vl::http::make_response(status, std::string(kJsonContentType), std::move(body));
}

vl::http::Response http_answer(std::optional<std::string> answer) {
  // Notifications alone get no answer, so there is no body to send.
  if (!answer) return vl::http::Response{204, {}, {}, false};
  return json_answer(200, std::move(*answer));
}

// The one method whose call changes the ledger: a client that sent it and
// left must not lose it.
constexpr std::string_view kActingMethod = "vl_submitTransaction";

// Runs `answer` on the pool when the request is large, in place otherwise
// (and when the pool's queue is full, which the connection limits make rare).
// Only a call for the pool is wrapped for its queue: the wrapper is a heap
// block, and nearly every call is answered in place. A queued call whose
// client has left by its turn is dropped, unrun, when its answer is all it
// would give: clients that reset a flood of large reads would otherwise keep
// the pool at work for nobody.
// `answer(queued)`: `queued` tells a call that waited its turn.
template <typename Answer>
void answer_call(vl::WorkPool& pool, std::size_t size, std::size_t in_place, Answer answer) {
  if (size <= in_place) return answer(false);
  std::function<void()> job([answer = std::move(answer)]() mutable { answer(true); });
  if (!pool.submit(job)) job();
}

bool unwanted(const vl::http::Caller& caller, std::string_view text) {
  return caller.gone() && MethodSet::only_answers(text, kActingMethod);
}

std::string error_text(const ErrorObject& error) {
  std::string out;
  append_error(out, std::nullopt, error);
  return out;
}

}  // namespace

vl::http::Options rpc_http_options(std::shared_ptr<const MethodSet> methods, const RpcServerSettings& settings) {
  vl::http::Options options;
  options.max_body_bytes = settings.max_request_body_bytes;
  options.max_connections = settings.max_connections;
  options.memory_budget_bytes = settings.memory_budget_bytes;
  options.over_connection_limit = plain_text(429, kTooManyConnections);

  // Refused before the body is read.
  options.on_head = [](const vl::http::Request& head) {
    vl::http::HeadDecision decision;
    if (head.method != "POST") {
      decision.answer = plain_text(405, kMethodNotAllowed);
    } else if (!is_json_content_type(head.header("content-type"))) {
      decision.answer = plain_text(415, kUnsupportedContentType);
    }
    return decision;
  };
  options.on_body_too_large = [limit = settings.max_request_body_bytes](const vl::http::Request&) {
    return json_answer(413, error_text(request_too_big(limit)));
  };
  options.answer_bytes = [methods](const vl::http::Request& request) { return methods->answer_bound(request.body); };
  // A call that waited too long for room: the connection goes on.
  options.on_busy = [](const vl::http::Request& request) {
    vl::http::Response answer = http_answer(MethodSet::busy_answer(request.body));
    answer.status = 503;
    return answer;
  };
  options.websocket.on_busy = [](std::string_view message) { return MethodSet::busy_answer(message); };
  options.websocket.answer_bytes = [methods](std::string_view message) { return methods->answer_bound(message); };
  auto pool = std::make_shared<vl::WorkPool>(settings.heavy_call_threads, settings.max_queued_heavy_calls);
  const std::size_t in_place = settings.in_place_request_bytes;
  options.on_request = [methods, pool, in_place](vl::http::Request request, vl::http::Responder respond) {
    const std::size_t size = request.body.size();
    answer_call(*pool, size, in_place,
                [methods, body = std::move(request.body), respond = std::move(respond)](bool queued) {
                  if (queued && unwanted(*respond.caller(), body)) return;
                  respond(http_answer(methods->handle(body)));
                });
  };

  options.websocket.max_message_bytes = settings.max_request_body_bytes;
  options.websocket.max_pending_messages = settings.websocket_buffer_messages;
  options.websocket.on_message = [methods, pool, in_place](std::string message, vl::http::MessageReply reply) {
    const std::size_t size = message.size();
    answer_call(*pool, size, in_place, [methods, message = std::move(message), reply = std::move(reply)](bool queued) {
      if (queued && unwanted(*reply.caller(), message)) return;
      reply(methods->handle(message));
    });
  };
  // The connection stays open: only the oversized message is refused.
  options.websocket.on_message_too_big = [limit = settings.max_request_body_bytes]() -> std::optional<std::string> {
    return error_text(request_too_big(limit));
  };
  return options;
}

vl::Result<RpcServerHandle, std::string> start_rpc_server(boost::asio::io_context& io, MethodSet methods,
                                                          std::uint16_t port, const RpcServerSettings& settings) {
  vl::http::Options options = rpc_http_options(std::make_shared<const MethodSet>(std::move(methods)), settings);
  options.address = "127.0.0.1";
  options.port = port;
  auto server = vl::http::Server::start(io, std::move(options));
  if (!server) return vl::Err(std::move(server).error());
  return RpcServerHandle(std::move(*server));
}

}  // namespace velmora::rpc
