// The body of POST /transactions and the transaction text sent to the node.
// The service signs nothing: the text carries no signature and an empty hash,
// and a node that checks them refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"

namespace vl_api {

struct SubmitTransactionRequest {
  std::string from;
  std::string to;
  std::uint64_t amount = 0;
  std::optional<std::vector<std::uint8_t>> data;  // absent or null: none
};

vl::json::Status read_submit_transaction(vl::json::Reader& reader, SubmitTransactionRequest& out);

// The node's transaction form, compact, members in byte order of their names:
// {"amount":..,"fee_limit":21000,"hash":"","nonce":0,"payload":[..],
//  "recipient":..,"sender":..,"signature":null,"tx_type":"Transfer"}
std::string transaction_text(const SubmitTransactionRequest& request);

// The parameters of vl_submitTransaction: [lowercase hex of the text's bytes].
std::string submit_params(const SubmitTransactionRequest& request);

}  // namespace vl_api
