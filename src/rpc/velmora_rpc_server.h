// The node's JSON-RPC interface: seven operations, each giving its result or an
// error object, and their registration under the served names. Parameters are
// read here, so an implementation starts with its value in hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "rpc/error_object.h"
#include "rpc/method_set.h"

namespace velmora::rpc {

template <typename T>
using RpcResult = vl::Result<T, ErrorObject>;

// One JSON value as compact text, its object keys in ascending byte order at
// every depth: written straight from the records with a sorted-keys
// vl::json::Writer, and passed on as it stands.
struct JsonAnswer {
  std::string text;
};

class VelmoraRpcServer {
 public:
  virtual ~VelmoraRpcServer() = default;

  virtual RpcResult<std::uint64_t> get_block_count() = 0;
  virtual RpcResult<std::string> get_genesis() = 0;
  virtual RpcResult<JsonAnswer> node_status() = 0;
  virtual RpcResult<std::string> submit_transaction(std::string tx_hex) = 0;
  virtual RpcResult<JsonAnswer> get_transaction(std::string hash) = 0;
  virtual RpcResult<JsonAnswer> get_block(std::uint64_t index) = 0;
  virtual RpcResult<JsonAnswer> get_account(std::string address) = 0;
};

// Registers the seven operations, in this order: "get_block_count",
// "get_genesis", "node_status", "vl_submitTransaction", "vl_getTransaction",
// "vl_getBlock", "vl_getAccount". The set shares `server`.
MethodSet into_rpc(std::shared_ptr<VelmoraRpcServer> server, std::size_t max_response_bytes = kMaxResponseBytes);

}  // namespace velmora::rpc
