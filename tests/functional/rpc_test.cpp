// The node's JSON-RPC interface as its callers meet it: a real `vl-node start`
// driven over HTTP/1.1, HTTP/2 (curl with prior knowledge) and WebSocket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "tests/functional/node_fixture.h"
#include "tests/support/jsonrpc_text.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/wait_until.h"
#include "tests/unit/http/tools.h"
#include "tests/unit/http/ws_client.h"

namespace vl::test {
namespace {

using vl::http::test::ClientResponse;
using vl::http::test::HttpConnection;
using vl::http::test::WsClient;

// 10 * 1024 * 1024 = 10485760, the number the node quotes in kTooBig.
constexpr std::size_t kLimit = 10 * 1024 * 1024;
const std::string kTooBig = R"("Exceeded max limit of 10485760")";

using vl::test::jsonrpc_text::error;
using vl::test::jsonrpc_text::request;
using vl::test::jsonrpc_text::result;

// Produces a quoted, escaped JSON string, e.g. abc becomes "abc", for use both in params and in
// expected results.
std::string json_text(std::string_view text) { return nlohmann::json(text).dump(); }

// Submit methods take the transaction's JSON text as hex-encoded bytes.
std::string tx_hex(const velmora::Transaction& tx) {
  const std::string text = tx.to_json();
  return vl::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A request text of exactly `size` bytes: get_block_count with padding in "x".
std::string request_of_size(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"get_block_count","x":")";
  // The padding plus the closing `"}` (2 bytes) brings the total to exactly `size`. `size` must
  // exceed head.size() + 2, or the unsigned subtraction wraps.
  return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

// Each test starts its own node. genesis_ is declared after node_, and members initialise in
// declaration order, so its get_genesis call reaches a node that is already listening.
class Rpc : public ::testing::Test {
 protected:
  StartedNode node_;
  std::string genesis_ = nlohmann::json::parse(node_.call(request("get_genesis")))["result"];
};

TEST_F(Rpc, EveryMethodByPositionAndByName) {
  const auto key = fixed_key(3);
  const auto tx1 = signed_tx(key, TxSpec().to("bob").amount(1).nonce(1));
  const auto tx2 = signed_tx(key, TxSpec().to("bob").amount(2).nonce(2));
  const auto tx3 = signed_tx(key, TxSpec().to("bob").amount(3).nonce(3));
  // The genesis block as the node serialises it, reused below as the expected result for index 0.
  const std::string genesis_block = nlohmann::json::parse(node_.call(request("vl_getBlock", "[0]")))["result"].dump();
  EXPECT_EQ(nlohmann::json::parse(genesis_block)["hash"], genesis_);

  struct Case {
    std::string method;
    std::string params;
    std::string result;
  };
  // Each method is called by position and by name. Extra positional or named params are ignored,
  // so [1, "extra"] reads index 1, which does not exist and gives null. Both "tx_hex" and "txHex"
  // are accepted. node_status comes last because its mempool_size of 3 counts the three submits
  // before it.
  const std::vector<Case> cases = {
      {"get_block_count", "", "0"},
      {"get_block_count", "[1, 2]", "0"},
      {"get_genesis", R"({"x": 1})", json_text(genesis_)},
      {"vl_getBlock", "[0]", genesis_block},
      {"vl_getBlock", R"({"index": 0, "other": true})", genesis_block},
      {"vl_getBlock", R"([1, "extra"])", "null"},
      {"vl_getTransaction", "[" + json_text(tx1.hash) + "]", "null"},
      {"vl_getTransaction", R"({"hash": ")" + tx1.hash + "\"}", "null"},
      {"vl_getAccount", R"(["alice"])", "null"},
      {"vl_getAccount", R"({"address": "alice"})", "null"},
      {"vl_submitTransaction", "[" + json_text(tx_hex(tx1)) + "]", json_text(tx1.hash)},
      {"vl_submitTransaction", R"({"tx_hex": ")" + tx_hex(tx2) + "\"}", json_text(tx2.hash)},
      {"vl_submitTransaction", R"({"txHex": ")" + tx_hex(tx3) + "\"}", json_text(tx3.hash)},
      {"node_status", "",
       R"({"blocks":0,"connected_peers":"dynamic","genesis":")" + genesis_ +
           R"(","mempool_size":3,"status":"online"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_.call(request(c.method, c.params)), result(c.result)) << c.method << " " << c.params;
  }
  // The log line may reach the reader of the node's output after the answer.
  for (const auto* tx : {&tx1, &tx2, &tx3}) {
    // Waiting per hash, since the three log lines need not all be present when the answers return.
    EXPECT_TRUE(node_.process().wait_for_output("Transaction accepted into mempool tx_hash=" + tx->hash)) << tx->hash;
  }
}

// The first submit puts tx in the pool, so the last case meets a duplicate. The copy with its
// signature removed must fail signature validation instead.
TEST_F(Rpc, ErrorTable) {
  const auto tx = signed_tx(fixed_key(3), TxSpec().nonce(1));
  ASSERT_EQ(node_.call(request("vl_submitTransaction", "[" + json_text(tx_hex(tx)) + "]")), result(json_text(tx.hash)));
  auto unsigned_tx = tx;
  unsigned_tx.signature.reset();

  const std::string parse = error(-32700, "Parse error", std::nullopt, "null");
  struct Case {
    std::string body;
    std::string answer;
  };
  // The cases fall into five groups. Unparsable text or an object id gives -32700 with id null. A
  // wrong jsonrpc version or a missing method gives -32600 with the id echoed. An unknown name
  // gives -32601, and names are case-sensitive, e.g. vl_getblock. Param shape and hex errors give
  // -32602. Rejection by validation gives -32603.
  const std::vector<Case> cases = {
      {"{not json", parse},
      {"", parse},
      {"7", parse},
      {R"({"jsonrpc":"2.0","method":"get_block_count","id":{}})", parse},
      {R"({"jsonrpc":"1.0","method":"get_block_count","id":"q"})", error(-32600, "Invalid request", {}, R"("q")")},
      {R"({"jsonrpc":"2.0","id":4})", error(-32600, "Invalid request", {}, "4")},
      {request("vl_getblock", "[0]"), error(-32601, "Method not found")},
      {request("vl_getBlock", "[]"), error(-32602, "Invalid params", R"("No more params")")},
      {request("vl_getBlock"), error(-32602, "Invalid params", R"("No more params")")},
      {request("vl_getBlock", "{}"), error(-32602, "Invalid params", R"("missing field `index` at line 1 column 2")")},
      {request("vl_getBlock", R"(["3"])"),
       error(-32602, "Invalid params", R"("invalid type: string \"3\", expected u64 at line 1 column 3")")},
      {request("vl_getBlock", "[-1]"),
       error(-32602, "Invalid params", R"("invalid value: integer `-1`, expected u64 at line 1 column 2")")},
      {request("vl_getBlock", "7"),
       error(-32602, "Invalid params", R"("Invalid params. Expected one of '[', ']' or ',' but found \"7\"")")},
      {request("vl_getAccount", "[5]"),
       error(-32602, "Invalid params", R"("invalid type: integer `5`, expected a string at line 1 column 1")")},
      {request("vl_submitTransaction", R"({"tx_hex":"00","txHex":"00"})"),
       error(-32602, "Invalid params", R"("duplicate field `tx_hex` at line 1 column 23")")},
      {request("vl_submitTransaction", R"(["abc"])"), error(-32602, "Invalid hex: Odd number of digits")},
      {request("vl_submitTransaction", R"(["zz"])"), error(-32602, "Invalid hex: Invalid character 'z' at position 0")},
      {request("vl_submitTransaction", R"(["0x00"])"),
       error(-32602, "Invalid hex: Invalid character 'x' at position 1")},
      {request("vl_submitTransaction", R"([""])"),
       error(-32602, "Invalid transaction format: EOF while parsing a value at line 1 column 0")},
      {request("vl_submitTransaction", "[" + json_text(tx_hex(unsigned_tx)) + "]"),
       error(-32603, "Failed to submit: Validation failed: Transaction rejected: Invalid transaction signature")},
      {request("vl_submitTransaction", "[" + json_text(tx_hex(tx)) + "]"),
       error(-32603, "Failed to submit: Validation failed: Transaction rejected: Transaction already in pool")},
  };
  // Every error is answered with status 200 through call. The node must still be running after all
  // of them.
  for (const Case& c : cases) EXPECT_EQ(node_.call(c.body), c.answer) << c.body;
  EXPECT_TRUE(node_.process().running());
}

TEST_F(Rpc, BatchesAndNotifications) {
  // A batch is answered in request order, each answer with its own id: "1" and "b".
  EXPECT_EQ(node_.call("[" + request("get_block_count", "", "1") + "," + request("vl_getBlock", "[9]", R"("b")") + "]"),
            "[" + result("0", "1") + "," + result("null", R"("b")") + "]");
  // The notification in the batch gets no entry, and the bare 1 becomes a parse error with id
  // null. Three entries therefore yield two answers.
  EXPECT_EQ(node_.call(R"([{"jsonrpc":"2.0","method":"get_block_count"},)" + request("nope", "", "2") + ",1]"),
            "[" + error(-32601, "Method not found", {}, "2") + "," + error(-32700, "Parse error", {}, "null") + "]");
  // An empty batch is answered as one invalid request, not as an empty array.
  EXPECT_EQ(node_.call("[]"), error(-32600, "Invalid request", {}, "null"));
  // Nothing to answer: no body at all.
  for (const std::string body :
       {R"({"jsonrpc":"2.0","method":"get_block_count"})", R"([{"jsonrpc":"2.0","method":"get_block_count"}])"}) {
    // 204 with an empty body, both for a lone notification and for a batch made only of
    // notifications.
    const ClientResponse answer = node_.post(body);
    EXPECT_EQ(answer.status, 204) << body;
    EXPECT_EQ(answer.body, "") << body;
  }
  // Many calls in one batch, and one connection kept alive across requests.
  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) batch += (i ? "," : "") + request("get_block_count", "", std::to_string(i));
  const auto answers = nlohmann::json::parse(node_.call(batch + "]"));
  ASSERT_EQ(answers.size(), 1000u);
  // Answers keep request order, so the last one carries id 999.
  EXPECT_EQ(answers[999]["id"], 999);
}

// Each text message is one request, and answers are read in the order they were sent.
TEST_F(Rpc, WebSocketCalls) {
  WsClient ws(node_.port());
  ws.send(request("get_genesis"));
  EXPECT_EQ(ws.read(), result(json_text(genesis_)));
  // A notification gets no message; the next call is answered as usual.
  ws.send(R"({"jsonrpc":"2.0","method":"get_block_count"})");
  ws.send("[" + request("get_block_count", "", "1") + "," + request("vl_getAccount", "[\"x\"]", "2") + "]");
  EXPECT_EQ(ws.read(), "[" + result("0", "1") + "," + result("null", "2") + "]");
  ws.send("{bad");
  EXPECT_EQ(ws.read(), error(-32700, "Parse error", {}, "null"));
  // An oversized message is refused alone; the connection stays open.
  ws.send(request_of_size(kLimit + 1));
  // The refusal carries id null and names the limit in its data.
  EXPECT_EQ(ws.read(), error(-32007, "Request is too big", kTooBig, "null"));
  // A message of exactly kLimit bytes is served, so the limit is inclusive.
  ws.send(request_of_size(kLimit));
  EXPECT_EQ(ws.read(), result("0"));
}

TEST_F(Rpc, Http2PriorKnowledgeWithCurl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(node_.port()) + "/";
  // -w appends the HTTP version, status and content type after "|" separators. Out thus holds the
  // body followed by metadata, and "2" confirms HTTP/2 was used.
  const auto post = vl::http::test::run_tool(
      "curl", {"-sS", "--http2-prior-knowledge", "-w", "|%{http_version}|%{http_code}|%{content_type}", "-H",
               "Content-Type: application/json", "--data-binary",
               "[" + request("get_block_count", "", "1") + "," + request("vl_getBlock", "[5]", "2") + "]", url});
  ASSERT_EQ(post.exit_status, 0) << post.err;
  EXPECT_EQ(post.out, "[" + result("0", "1") + "," + result("null", "2") + "]|2|200|application/json; charset=utf-8");

  const auto get =
      vl::http::test::run_tool("curl", {"-sS", "--http2-prior-knowledge", "-w", "|%{http_version}|%{http_code}", url});
  // A GET is refused with 405 and a plain-text body ending in a newline, the same as over
  // HTTP/1.1.
  EXPECT_EQ(get.out, "Used HTTP Method is not allowed. POST is required\n|2|405");
  const auto text = vl::http::test::run_tool("curl", {"-sS", "--http2-prior-knowledge", "-w", "|%{http_code}", "-H",
                                                      "Content-Type: text/plain", "-d", "{}", url});
  // A non-JSON content type gets 415.
  EXPECT_EQ(text.out, "Supplied content type is not allowed. Content-Type: application/json is required\n|415");
}

TEST_F(Rpc, HttpRefusalsAndLimits) {
  struct Case {
    std::string method;
    std::optional<std::string> content_type;
    int status;
    std::string body;
  };
  const std::string not_allowed = "Used HTTP Method is not allowed. POST is required\n";
  const std::string unsupported = "Supplied content type is not allowed. Content-Type: application/json is required\n";
  // The method is checked before the content type, so a PUT with JSON still gets 405. A missing
  // header gets 415. The media type matches case-insensitively, with or without a space after ';'.
  // A charset other than utf-8 is refused, and application/json-rpc is also accepted.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 405, not_allowed},
      {"PUT", "application/json", 405, not_allowed},
      {"POST", std::nullopt, 415, unsupported},
      {"POST", "text/plain", 415, unsupported},
      {"POST", "application/json; charset=latin1", 415, unsupported},
      {"POST", "Application/JSON; Charset=UTF-8", 200, result("0")},
      {"POST", "application/json;charset=utf-8", 200, result("0")},
      {"POST", "application/json-rpc", 200, result("0")},
  };
  for (const Case& c : cases) {
    HttpConnection connection(node_.port());
    std::vector<vl::http::Header> headers;
    if (c.content_type) headers.push_back({"Content-Type", *c.content_type});
    const ClientResponse answer = connection.request(c.method, "/", request("get_block_count"), headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.content_type.value_or("-");
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.content_type.value_or("-");
    // Every refusal is plain text, not a JSON-RPC error.
    if (c.status != 200) {
      EXPECT_EQ(*answer.header("content-type"), "text/plain");
    }
  }

  // A body at the limit is served; one byte more is refused before it is read.
  EXPECT_EQ(node_.call(request_of_size(kLimit)), result("0"));
  // Unlike the other refusals, 413 carries a JSON-RPC error body with code -32007.
  const ClientResponse too_big = node_.post(request_of_size(kLimit + 1));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, error(-32007, "Request is too big", kTooBig, "null"));
  EXPECT_TRUE(node_.process().running());
}

TEST_F(Rpc, ConnectionLimit) {
  std::vector<std::unique_ptr<HttpConnection>> held;
  // 100 open connections take every place the node allows.
  for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<HttpConnection>(node_.port()));
  // The held ones are served...
  EXPECT_EQ(
      held.back()->request("POST", "/", request("get_block_count"), {{"Content-Type", "application/json"}}).status,
      200);
  // ...and the 101st is told to come back later.
  HttpConnection extra(node_.port());
  // Nothing is sent: the server writes the 429 on its own and then closes the connection.
  const ClientResponse refused = extra.read_response();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many connections. Please try again later.");
  EXPECT_TRUE(extra.closed_by_server());

  // A place freed is a place for the next caller.
  held.front().reset();
  int status = 0;
  // Polls every 20 ms for up to 20 s. status keeps the last answer, so a failure below shows what
  // the node was still replying.
  vl::test::wait_until(
      [&] {
        status = node_.post(request("get_block_count")).status;
        return status == 200;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace vl::test
