// The seven methods against a real node in a temporary directory, driven
// through the registered method set as a caller would.
#include "rpc/rpc_server_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "storage/keys.h"
#include "tests/support/faulty_store.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velmora::rpc {
namespace {

using vl::test::fixed_key;
using vl::test::signed_tx;
using vl::test::TxSpec;

// Each test gets its own temporary directory and a new master node. Its store is wrapped by
// with_faults so tests can switch failures on. methods_ is emplaced only after node_ exists,
// because the context is built from it.
class NodeMethods : public ::testing::Test {
 protected:
  NodeMethods() {
    VelmoraOptions options;
    options.base_dir = dir_.path();
    options.signing_key = fixed_key();
    options.wrap_store = vl_test::with_faults;
    node_ = Velmora::new_master(std::move(options)).value();
    methods_.emplace(into_rpc(std::make_shared<RpcServerContext>(node_)));
  }

  // The answer to one call, its members kept in the order written.
  nlohmann::ordered_json call(std::string_view method, const nlohmann::json& params) {
    // The request is built as an object and then dumped to text, so each call goes through the
    // same parsing path as a wire request, always with id 1.
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    const auto answer = methods_->handle(request.dump());
    EXPECT_TRUE(answer);
    // value_or("null") keeps parsing from failing when there is no answer, leaving the EXPECT_TRUE
    // above to report it. ordered_json keeps members in the order the server wrote them, which
    // keys() relies on.
    return nlohmann::ordered_json::parse(answer.value_or("null"));
  }
  // The default params is an empty array, the positional form with nothing in it.
  nlohmann::ordered_json result(std::string_view method, const nlohmann::json& params = nlohmann::json::array()) {
    auto answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer["result"];
  }
  nlohmann::ordered_json error(std::string_view method, const nlohmann::json& params) {
    auto answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer["error"];
  }
  // vl_submitTransaction takes hex of the raw bytes of a transaction's JSON text, so this encodes
  // the text byte for byte.
  std::string submit_hex(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return vl::hex_encode(bytes);
  }
  // Writes raw text under a prefixed key, bypassing typed saves, so tests can plant bodies and
  // unreadable receipts.
  void put(std::string_view prefix, std::string_view suffix, std::string_view value) {
    ASSERT_TRUE(node_->storage().put_raw(storage::make_key(prefix, suffix), value).ok());
  }

  // Returns keys in the order the answer listed them, so the comparisons below check the server's
  // key order as well as the key set.
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  }

  vl::test::TempDir dir_;
  std::shared_ptr<Velmora> node_;
  std::optional<MethodSet> methods_;
};

// A fresh node has a block count of 0, and block 0's hash equals the 64-character genesis. Block
// fields come back in alphabetical order with a null signature. A missing block, even at
// UINT64_MAX, is a null result, not an error.
TEST_F(NodeMethods, FreshNodeAnswersItsGenesis) {
  EXPECT_EQ(result("get_block_count"), 0);
  const std::string genesis = result("get_genesis").get<std::string>();
  EXPECT_EQ(genesis.size(), 64u);

  const auto block = result("vl_getBlock", {0});
  EXPECT_EQ(keys(block),
            (std::vector<std::string>{"hash", "index", "nonce", "origin_id", "prev_hash", "receipts_root", "signature",
                                      "state_root", "timestamp", "transactions", "transactions_root", "validator"}));
  EXPECT_EQ(block["hash"], genesis);
  EXPECT_TRUE(block["signature"].is_null());
  EXPECT_TRUE(result("vl_getBlock", {{"index", 1}}).is_null());
  EXPECT_TRUE(result("vl_getBlock", {UINT64_MAX}).is_null());

  const auto status = result("node_status");
  // The status keys are alphabetical as well; connected_peers is the string "dynamic", not a
  // count.
  EXPECT_EQ(status.dump(), R"({"blocks":0,"connected_peers":"dynamic","genesis":")" + genesis +
                               R"(","mempool_size":0,"status":"online"})");
}

TEST_F(NodeMethods, SubmissionAndItsRefusals) {
  const Transaction tx = signed_tx(fixed_key(3), TxSpec().to("bob").amount(5).nonce(1));
  const std::string hex = submit_hex(tx.to_json());
  EXPECT_EQ(result("vl_submitTransaction", {hex}), tx.hash);
  EXPECT_EQ(result("node_status")["mempool_size"], 1);

  Transaction unsigned_tx = tx;
  unsigned_tx.signature.reset();
  Transaction no_hash = signed_tx(fixed_key(3), TxSpec().nonce(2));
  no_hash.hash.clear();
  // Uppercase hex of a third transaction (nonce 3), used at the end to show that either letter
  // case decodes.
  std::string upper = submit_hex(signed_tx(fixed_key(3), TxSpec().nonce(3)).to_json());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string tx_hex;
    int code;
    std::string message;
  };
  // Hex and format problems are -32602, while refusals from the node are -32603 behind "Failed to
  // submit: ". For trailing text the column is the JSON length plus 2: a text of n characters
  // followed by " x" puts the x at column n + 2. Resubmitting the accepted hex hits the pool
  // first, and both the unsigned copy and the one with an empty hash fail as an invalid signature.
  const std::vector<Case> cases = {
      {"abc", -32602, "Invalid hex: Odd number of digits"},
      {"zz", -32602, "Invalid hex: Invalid character 'z' at position 0"},
      {"0x00", -32602, "Invalid hex: Invalid character 'x' at position 1"},
      {"", -32602, "Invalid transaction format: EOF while parsing a value at line 1 column 0"},
      {submit_hex("{}"), -32602, "Invalid transaction format: missing field `tx_type` at line 1 column 2"},
      {submit_hex(tx.to_json() + " x"), -32602,
       "Invalid transaction format: trailing characters at line 1 column " + std::to_string(tx.to_json().size() + 2)},
      {hex, -32603, "Failed to submit: Validation failed: Transaction rejected: Transaction already in pool"},
      {submit_hex(unsigned_tx.to_json()), -32603,
       "Failed to submit: Validation failed: Transaction rejected: Invalid transaction signature"},
      {submit_hex(no_hash.to_json()), -32603,
       "Failed to submit: Validation failed: Transaction rejected: Invalid transaction signature"},
  };
  for (const Case& c : cases) {
    const auto e = error("vl_submitTransaction", {{"txHex", c.tx_hex}});
    // The error must hold exactly code and message, in that order and with no data member.
    EXPECT_EQ(e.dump(), nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump()) << c.tx_hex;
  }
  // Either letter case decodes.
  EXPECT_TRUE(result("vl_submitTransaction", {upper}).is_string());
  // A count of 2 shows that the uppercase submission joined the pool alongside the first.
  EXPECT_EQ(result("node_status")["mempool_size"], 2);
}

TEST_F(NodeMethods, TransactionLookups) {
  const Transaction tx = signed_tx(fixed_key(3), TxSpec().to("bob").amount(5).nonce(1));
  // The transaction is built but never submitted, so until its body is planted the lookup is a
  // null result.
  EXPECT_TRUE(result("vl_getTransaction", {tx.hash}).is_null());

  // A body stored under its hash is found without any receipt, and the answer then holds exactly
  // receipt and transaction.
  put(storage::kBlockBodiesPrefix, tx.hash, tx.to_json());
  auto found = result("vl_getTransaction", {tx.hash});
  EXPECT_EQ(keys(found), (std::vector<std::string>{"receipt", "transaction"}));
  EXPECT_TRUE(found["receipt"].is_null());
  EXPECT_EQ(keys(found["transaction"]), (std::vector<std::string>{"amount", "fee_limit", "hash", "nonce", "payload",
                                                                  "recipient", "sender", "signature", "tx_type"}));
  EXPECT_EQ(found["transaction"]["amount"], 5);
  // No trimming or case folding of the hash.
  EXPECT_TRUE(result("vl_getTransaction", {" " + tx.hash}).is_null());

  // An unreadable receipt counts as none; a readable one is answered.
  put(storage::kReceiptsPrefix, tx.hash, "{not json");
  EXPECT_TRUE(result("vl_getTransaction", {tx.hash})["receipt"].is_null());
  TransactionReceipt receipt;
  receipt.tx_hash = tx.hash;
  receipt.status = TransactionStatus::failure("no funds");
  receipt.logs.push_back(TransactionLog{"addr", {"t"}, {1, 2}});
  // Overwrites the unreadable receipt; the status then comes back as an object tagged Failure with
  // the reason inside, and the log's fields are in alphabetical order.
  put(storage::kReceiptsPrefix, tx.hash, receipt.to_json());
  found = result("vl_getTransaction", {tx.hash});
  EXPECT_EQ(keys(found["receipt"]), (std::vector<std::string>{"block_hash", "block_number", "gas_used", "logs",
                                                              "status", "tx_hash", "tx_index"}));
  EXPECT_EQ(found["receipt"]["status"].dump(), R"({"Failure":{"reason":"no funds"}})");
  EXPECT_EQ(found["receipt"]["logs"].dump(), R"([{"address":"addr","data":[1,2],"topics":["t"]}])");
}

TEST_F(NodeMethods, Accounts) {
  // An absent account is a null result; the same method also takes the named form with "address".
  EXPECT_TRUE(result("vl_getAccount", {"alice"}).is_null());
  ASSERT_TRUE(node_->storage().save_account(Account{"alice", 12, 3}).ok());
  EXPECT_EQ(result("vl_getAccount", {{"address", "alice"}}).dump(), R"({"address":"alice","balance":12,"nonce":3})");
}

// Amounts above 2^64 - 1 have no JSON value form: the caller gets an error
// answer and the same method set goes on serving.
TEST_F(NodeMethods, AmountsBeyondSixtyFourBitsAreAnErrorAnswer) {
  // 2^64 + 1 is one past what 64 bits can hold. It is stored in both an account balance and a
  // transaction amount, so both lookups meet it.
  const vl::u128 huge = (static_cast<vl::u128>(1) << 64) + 1;
  ASSERT_TRUE(node_->storage().save_account(Account{"whale", huge, 0}).ok());
  const Transaction tx = signed_tx(fixed_key(3), TxSpec().amount(huge));
  put(storage::kBlockBodiesPrefix, tx.hash, tx.to_json());

  const std::string expected = R"({"code":-32603,"message":"Serialization error: number out of range"})";
  EXPECT_EQ(error("vl_getAccount", {"whale"}).dump(), expected);
  EXPECT_EQ(error("vl_getTransaction", {tx.hash}).dump(), expected);
  // The block count still answers after the two failures, so the same method set keeps serving.
  EXPECT_EQ(result("get_block_count"), 0);
}

// With reads failing, block and transaction lookups answer -32603 with a "DB Error: Database
// error: " prefix and no data.
TEST_F(NodeMethods, StorageFailures) {
  ASSERT_TRUE(node_->storage().save_account(Account{"alice", 12, 3}).ok());
  // Switched on only after alice is saved, so the save itself succeeds.
  vl_test::faults_of(node_->storage()).set(vl_test::StoreFault::Reads, true);
  for (const auto& [method, param] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"vl_getBlock", 0}, {"vl_getTransaction", "abc"}}) {
    const auto e = error(method, nlohmann::json::array({param}));
    EXPECT_EQ(e["code"], -32603) << method;
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("DB Error: Database error: ")) << e.dump();
    EXPECT_FALSE(e.contains("data"));
  }
  // The account lookup reports no failure of its own.
  EXPECT_TRUE(result("vl_getAccount", {"alice"}).is_null());
}

}  // namespace
}  // namespace velmora::rpc
