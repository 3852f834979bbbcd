// The node's JSON-RPC server: the method set served over HTTP/1.1, HTTP/2
// without TLS and WebSocket on one loopback port, with the fixed limits and
// the plain-text refusals its callers know.
//
// No Boost here: the io_context is only declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/http/server.h"
#include "common/result.h"
#include "rpc/method_set.h"

namespace boost::asio {
class io_context;
}

namespace velmora::rpc {

struct RpcServerSettings {
  std::size_t max_request_body_bytes = vl::http::kDefaultBodyLimit;
  std::size_t max_response_body_bytes = kMaxResponseBytes;
  std::size_t max_connections = 100;
  // The bytes all connections may hold together (vl::http::Options).
  std::size_t memory_budget_bytes = vl::http::kDefaultMemoryBudget;
  // Messages of one WebSocket connection being answered or waiting to be sent.
  std::size_t websocket_buffer_messages = 1024;
  // Requests up to this size are answered on the thread that read them; larger
  // ones (large batches, large transactions whose signatures must be checked)
  // go to a pool of their own threads, so that they cannot hold up other
  // connections' reads and writes.
  std::size_t in_place_request_bytes = 16 * 1024;
  unsigned heavy_call_threads = 0;  // 0: half the cores, at least two
  std::size_t max_queued_heavy_calls = 4096;
};

// The HTTP server's settings for serving `methods`: the host and port are
// left for the caller.
vl::http::Options rpc_http_options(std::shared_ptr<const MethodSet> methods, const RpcServerSettings& settings = {});

// Serves while it lives; dropping it (or stop()) ends the server.
class RpcServerHandle {
 public:
  explicit RpcServerHandle(std::unique_ptr<vl::http::Server> server) : server_(std::move(server)) {}
  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }

 private:
  std::unique_ptr<vl::http::Server> server_;
};

// Binds 127.0.0.1 at `port` (0: a port the system picks) and serves `methods`
// as tasks on `io`. Fails with the system's text when the port cannot be bound.
vl::Result<RpcServerHandle, std::string> start_rpc_server(boost::asio::io_context& io, MethodSet methods,
                                                          std::uint16_t port, const RpcServerSettings& settings = {});

}  // namespace velmora::rpc
