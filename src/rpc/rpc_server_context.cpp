#include "rpc/rpc_server_context.h"

#include "common/hex.h"
#include "common/json/writer.h"

namespace velmora::rpc {
namespace {

ErrorObject body_error(std::int32_t code, std::string message) { return {code, std::move(message), std::nullopt}; }

// A stored amount or balance above 2^64 - 1 has no JSON value form. The
// record exists, so answering null would be wrong: the caller is told why
// instead, and the connection and the server go on.
ErrorObject unanswerable(const vl::JsonError& error) {
  return body_error(kInternalErrorCode, VelmoraError::serialization_error(error).to_string());
}

JsonAnswer null_answer() { return {"null"}; }

// A record's answer form, or the reason it has none.
template <typename Record>
RpcResult<JsonAnswer> record_answer(const Record& record) {
  JsonAnswer answer;
  vl::json::Writer out(answer.text, vl::json::KeyOrder::Sorted);
  if (auto written = record.write_sorted(out); !written) return vl::Err(unanswerable(written.error()));
  return answer;
}

}  // namespace

RpcResult<std::uint64_t> RpcServerContext::get_block_count() { return node_->get_block_count(); }

RpcResult<std::string> RpcServerContext::get_genesis() { return node_->genesis_hash(); }

RpcResult<JsonAnswer> RpcServerContext::node_status() {
  // Two reads, one lock each: the height and the pool count are each current
  // but not one snapshot.
  const std::uint64_t height = node_->get_block_count();
  const std::size_t pooled = node_->mempool_size();
  JsonAnswer answer;
  vl::json::Writer out(answer.text, vl::json::KeyOrder::Sorted);
  out.begin_object()
      .key("blocks")
      .u64(height)
      .key("connected_peers")
      .string("dynamic")
      .key("genesis")
      .string(node_->genesis_hash())
      .key("mempool_size")
      .u64(pooled)
      .key("status")
      .string("online")
      .end_object();
  return answer;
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

RpcResult<JsonAnswer> RpcServerContext::get_transaction(std::string hash) {
  auto tx = node_->storage().get_transaction(hash);
  if (!tx) return vl::Err(body_error(kInternalErrorCode, "DB Error: " + tx.error().to_string()));
  if (!*tx) return null_answer();
  JsonAnswer answer;
  vl::json::Writer out(answer.text, vl::json::KeyOrder::Sorted);
  out.begin_object().key("receipt");
  // A receipt that cannot be read counts as no receipt.
  if (auto receipt = node_->storage().get_receipt(hash); receipt && *receipt) {
    (void)(*receipt)->write_sorted(out);  // cannot fail: a receipt holds no 128-bit number
  } else {
    out.null();
  }
  out.key("transaction");
  if (auto written = (*tx)->write_sorted(out); !written) return vl::Err(unanswerable(written.error()));
  out.end_object();
  return answer;
}

RpcResult<JsonAnswer> RpcServerContext::get_block(std::uint64_t index) {
  auto block = node_->storage().get_block(index);
  if (!block) return vl::Err(body_error(kInternalErrorCode, "DB Error: " + block.error().to_string()));
  if (!*block) return null_answer();
  return record_answer(**block);
}

RpcResult<JsonAnswer> RpcServerContext::get_account(std::string address) {
  // No stored record and a failed lookup both answer null.
  const std::optional<Account> account = node_->get_account(address);
  if (!account) return null_answer();
  return record_answer(*account);
}

}  // namespace velmora::rpc
