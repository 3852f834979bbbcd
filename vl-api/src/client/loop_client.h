// Node calls made on the event loop that serves the request, over keep-alive
// connections of that loop's own. The shared client hands each call to a
// thread of its own and the answer back, which wakes two threads per call:
// for a call that takes the node microseconds, the wake-ups are most of the
// cost. Here the call, its answer and the request's answer all stay on one
// thread.
//
// It does less than the shared client: it dials only a literal IP address and
// goes through no proxy, so it is used only where neither matters.
#pragma once

#include <memory>
#include <string>

#include "client/http_client.h"
#include "client/loop_slots.h"
#include "common/http/caller.h"
#include "config/api_config.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vl_api {

// Yes when the node's host is a literal IP address and no proxy variable of
// the environment (http_proxy, all_proxy, in either case) is set to anything
// that no_proxy does not exempt the host from.
bool loop_client_usable(const RpcConfig& node);

// One POST of `body` (application/json) to the node at `node`, from `loop`,
// which must be the loop running the calling thread (vl::http::this_loop()).
// `done` runs on that thread, unless `caller` leaves first: then the call's
// connection is closed and `done` dropped unrun. Deadlines and the answer's
// budget are `options`'; a kept-alive connection the node has closed
// meanwhile is replaced once.
void loop_post(boost::asio::io_context& loop, const RpcConfig& node, std::string body, HttpDone done,
               std::shared_ptr<vl::http::Caller> caller, const HttpClientOptions& options);

}  // namespace vl_api
