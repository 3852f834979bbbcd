// The node's JSON-RPC operations against the node object. The context holds
// one shared handle to the node and never changes after construction.
#pragma once

#include <memory>

#include "rpc/velmora_rpc_server.h"
#include "velmora.h"

namespace velmora::rpc {

class RpcServerContext final : public VelmoraRpcServer {
 public:
  explicit RpcServerContext(std::shared_ptr<Velmora> node) : node_(std::move(node)) {}

  RpcResult<std::uint64_t> get_block_count() override;
  RpcResult<std::string> get_genesis() override;
  RpcResult<JsonAnswer> node_status() override;
  RpcResult<std::string> submit_transaction(std::string tx_hex) override;
  RpcResult<JsonAnswer> get_transaction(std::string hash) override;
  RpcResult<JsonAnswer> get_block(std::uint64_t index) override;
  RpcResult<JsonAnswer> get_account(std::string address) override;

 private:
  std::shared_ptr<Velmora> node_;
};

}  // namespace velmora::rpc
