#include "rpc/rpc_server_context.h"

#include "common/hex.h"

namespace velmora::rpc {
namespace {

ErrorObject body_error(std::int32_t code, std::string message) { return {code, std::move(message), std::nullopt}; }

// A stored amount or balance above 2^64 - 1 has no JSON value form. The
// record exists, so answering null would be wrong: the caller is told why
// instead, and the connection and the server go on.
ErrorObject unanswerable(const vl::JsonError& error) {
  return body_error(kInternalErrorCode, VelmoraError::serialization_error(error).to_string());
}

}  // namespace

RpcResult<std::uint64_t> RpcServerContext::get_block_count() { return node_->get_block_count(); }

RpcResult<std::string> RpcServerContext::get_genesis() { return node_->genesis_hash(); }

RpcResult<nlohmann::json> RpcServerContext::node_status() {
  // Two reads, one lock each: the height and the pool count are each current
  // but not one snapshot.
  const std::uint64_t height = node_->get_block_count();
  const std::size_t pooled = node_->mempool_size();
  nlohmann::json status = nlohmann::json::object();
  status["status"] = "online";
  status["blocks"] = height;
  status["connected_peers"] = "dynamic";
  status["mempool_size"] = static_cast<std::uint64_t>(pooled);
  status["genesis"] = node_->genesis_hash();
  return status;
}

RpcResult<std::string> RpcServerContext::submit_transaction(std::string tx_hex) {
  auto bytes = vl::hex_decode(tx_hex);
  if (!bytes) return vl::Err(body_error(kInvalidParamsCode, "Invalid hex: " + bytes.error().message));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto tx = Transaction::from_json(text);
  if (!tx) return vl::Err(body_error(kInvalidParamsCode, "Invalid transaction format: " + tx.error().to_string()));
  auto hash = node_->submit_transaction(std::move(*tx));
  if (!hash) return vl::Err(body_error(kInternalErrorCode, "Failed to submit: " + hash.error().to_string()));
  return std::move(*hash);
}

RpcResult<nlohmann::json> RpcServerContext::get_transaction(std::string hash) {
  auto tx = node_->storage().get_transaction(hash);
  if (!tx) return vl::Err(body_error(kInternalErrorCode, "DB Error: " + tx.error().to_string()));
  if (!*tx) return nlohmann::json(nullptr);
  auto tx_value = (*tx)->serialize_value();
  if (!tx_value) return vl::Err(unanswerable(tx_value.error()));
  // A receipt that cannot be read counts as no receipt.
  nlohmann::json receipt_value(nullptr);
  if (auto receipt = node_->storage().get_receipt(hash); receipt && *receipt) receipt_value = (*receipt)->serialize_value();
  nlohmann::json answer = nlohmann::json::object();
  answer["receipt"] = std::move(receipt_value);
  answer["transaction"] = std::move(*tx_value);
  return answer;
}

RpcResult<nlohmann::json> RpcServerContext::get_block(std::uint64_t index) {
  auto block = node_->storage().get_block(index);
  if (!block) return vl::Err(body_error(kInternalErrorCode, "DB Error: " + block.error().to_string()));
  if (!*block) return nlohmann::json(nullptr);
  return (*block)->serialize_value();
}

RpcResult<nlohmann::json> RpcServerContext::get_account(std::string address) {
  // No stored record and a failed lookup both answer null.
  const std::optional<Account> account = node_->get_account(address);
  if (!account) return nlohmann::json(nullptr);
  auto value = account->serialize_value();
  if (!value) return vl::Err(unanswerable(value.error()));
  return std::move(*value);
}

}  // namespace velmora::rpc
