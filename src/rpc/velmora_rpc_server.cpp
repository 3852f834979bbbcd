/*
 * Registers each operation of a VelmoraRpcServer in a MethodSet under its served name. A handler
 * reads its one parameter with read_string_param or read_u64_param and returns that reader's error
 * object unchanged when it fails. Otherwise it calls the server and turns the typed result into
 * JSON text with as_text, as_number or as_value. Each handler captures its own copy of the shared
 * server pointer, so the set keeps the server alive for as long as any handler exists.
 */
#include "rpc/velmora_rpc_server.h"

#include "common/json/writer.h"

namespace velmora::rpc {
namespace {

// Only the transaction text has a second accepted key, "txHex"; the other parameters leave the
// alias empty, so only their one key is read.
constexpr ParamName kTxHex{"tx_hex", "txHex", "String"};
constexpr ParamName kHash{"hash", "", "String"};
constexpr ParamName kIndex{"index", "", "u64"};
constexpr ParamName kAddress{"address", "", "String"};

// A string result, such as a hash, leaves the writer as a quoted and escaped JSON string; an error
// object passes through untouched.
MethodResult as_text(RpcResult<std::string> r) {
  if (!r) return vl::Err(std::move(r).error());
  std::string out;
  vl::json::Writer(out).string(*r);
  return out;
}

// A count needs no quoting or escaping: 42 becomes the text 42.
MethodResult as_number(RpcResult<std::uint64_t> r) {
  if (!r) return vl::Err(std::move(r).error());
  return std::to_string(*r);
}

MethodResult as_value(RpcResult<JsonAnswer> r) {
  if (!r) return vl::Err(std::move(r).error());
  return std::move(r->text);
}

}  // namespace

MethodSet into_rpc(std::shared_ptr<VelmoraRpcServer> server, std::size_t max_response_bytes) {
  MethodSet set(max_response_bytes);
  // Results of a fixed form: numbers and hashes. Blocks, transactions and
  // accounts have no bound of their own.
  constexpr std::size_t kSmallResult = 1024;
  // Methods without a parameter never look at "params", whatever it holds.
  set.register_method(
      "get_block_count", [server](const Params&) { return as_number(server->get_block_count()); }, kSmallResult);
  set.register_method(
      "get_genesis", [server](const Params&) { return as_text(server->get_genesis()); }, kSmallResult);
  set.register_method(
      "node_status", [server](const Params&) { return as_value(server->node_status()); }, kSmallResult);
  set.register_method(
      "vl_submitTransaction",
      [server](const Params& params) -> MethodResult {
        // Missing or malformed params stop here with the reader's error, so submit_transaction is
        // only ever called with a value in hand.
        auto tx_hex = read_string_param(params, kTxHex);
        if (!tx_hex) return vl::Err(std::move(tx_hex).error());
        return as_text(server->submit_transaction(std::move(*tx_hex)));
      },
      kSmallResult);
  set.register_method("vl_getTransaction", [server](const Params& params) -> MethodResult {
    auto hash = read_string_param(params, kHash);
    if (!hash) return vl::Err(std::move(hash).error());
    return as_value(server->get_transaction(std::move(*hash)));
  });
  set.register_method("vl_getBlock", [server](const Params& params) -> MethodResult {
    auto index = read_u64_param(params, kIndex);
    if (!index) return vl::Err(std::move(index).error());
    return as_value(server->get_block(*index));
  });
  set.register_method("vl_getAccount", [server](const Params& params) -> MethodResult {
    auto address = read_string_param(params, kAddress);
    if (!address) return vl::Err(std::move(address).error());
    return as_value(server->get_account(std::move(*address)));
  });
  return set;
}

}  // namespace velmora::rpc
