// The JSON-RPC layer without a transport: request texts in, answer texts out,
// through the real registration of the seven methods over a stand-in node.
#include "rpc/method_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "rpc/velmora_rpc_server.h"
#include "tests/support/jsonrpc_text.h"

namespace velmora::rpc {
namespace {

// Writes the given text into the answer as one JSON string value, so the echo methods below answer
// with a string that shows their parameter exactly as the method set decoded it.
JsonAnswer text_answer(std::string_view text) {
  JsonAnswer answer;
  vl::json::Writer(answer.text).string(text);
  return answer;
}

// Answers with what it was given, so a table can see how parameters were read.
class EchoServer final : public VelmoraRpcServer {
 public:
  // Each method bumps the shared counter before it answers, so a test can tell whether a request
  // reached the server at all; here the result is fixed at 7.
  RpcResult<std::uint64_t> get_block_count() override {
    ++calls;
    return 7;
  }
  // The embedded quote must come back escaped, which the table checks as the result "g\"1".
  RpcResult<std::string> get_genesis() override {
    ++calls;
    return std::string("g\"1");
  }
  RpcResult<JsonAnswer> node_status() override {
    ++calls;
    JsonAnswer answer;
    // The keys are written out of order at both levels under KeyOrder::Sorted, and the table
    // expects {"a":{"b":3,"y":2},"z":1}, so any ordering seen in the answer comes from this path.
    vl::json::Writer w(answer.text, vl::json::KeyOrder::Sorted);
    w.begin_object().key("z").u64(1).key("a").begin_object().key("y").u64(2).key("b").u64(3).end_object().end_object();
    return answer;
  }
  // "fail" returns an error object that the caller receives as -32603 with this message, and
  // "throw" raises an exception that the table expects as the bare "Internal error". Any other
  // value is echoed behind "tx:", so cases can tell whether tx_hex, txHex or the first array
  // element was read.
  RpcResult<std::string> submit_transaction(std::string tx_hex) override {
    ++calls;
    if (tx_hex == "fail") return vl::Err(ErrorObject{kInternalErrorCode, "Failed to submit: no", std::nullopt});
    if (tx_hex == "throw") throw std::runtime_error("boom");
    return "tx:" + tx_hex;
  }
  RpcResult<JsonAnswer> get_transaction(std::string hash) override {
    ++calls;
    return text_answer("hash:" + hash);
  }
  // Index 99 gives a 200-character string, so with its quotes and envelope the answer passes a
  // bound of 150. Other indices return raw JSON object text, which is not escaped.
  RpcResult<JsonAnswer> get_block(std::uint64_t index) override {
    ++calls;
    if (index == 99) return text_answer(std::string(200, 'x'));
    return JsonAnswer{R"({"index":)" + std::to_string(index) + "}"};
  }
  RpcResult<JsonAnswer> get_account(std::string address) override {
    ++calls;
    return text_answer("account:" + address);
  }

  // Atomic, so it can be read after calls made through the method set; tests reset it by
  // assignment and read it with load.
  std::atomic<int> calls{0};
};

// One row of a table: a request text and the exact answer text expected from handle.
struct Case {
  std::string request;
  std::optional<std::string> answer;  // nullopt: no answer at all
};

using vl::test::jsonrpc_text::error;
using vl::test::jsonrpc_text::request;
using vl::test::jsonrpc_text::result;

// The data argument must already be JSON text, so a message is passed with its own quotes, as in
// "\"No more params\"".
std::string invalid_params(std::string_view data_json) { return error(-32602, "Invalid params", data_json); }

// A single MethodSet over a single EchoServer serves the whole table, so a row must not depend on
// the calls made by earlier rows. A failing row prints its request text.
void check_table(const std::vector<Case>& cases) {
  const MethodSet methods = into_rpc(std::make_shared<EchoServer>());
  for (const Case& c : cases) {
    EXPECT_EQ(methods.handle(c.request), c.answer) << c.request;
  }
}

// names() lists the methods in the order into_rpc registered them, and this test fixes that order.
TEST(MethodSet, RegistersTheSevenNamesInOrder) {
  const MethodSet methods = into_rpc(std::make_shared<EchoServer>());
  EXPECT_EQ(methods.names(),
            (std::vector<std::string>{"get_block_count", "get_genesis", "node_status", "vl_submitTransaction",
                                      "vl_getTransaction", "vl_getBlock", "vl_getAccount"}));
}

TEST(MethodSet, ResultsAndTheEchoedId) {
  check_table({
      {request("get_block_count", ""), result("7")},
      {request("get_genesis", ""), result(R"("g\"1")")},
      // Object results have their keys in byte order at every depth.
      {request("node_status", ""), result(R"({"a":{"b":3,"y":2},"z":1})")},
      // Methods without a parameter ignore "params" of any shape.
      {request("get_block_count", "[1, 2]"), result("7")},
      {request("get_block_count", R"({"x": 1})"), result("7")},
      {request("get_block_count", "7"), result("7")},
      // The id comes back as the caller wrote it.
      {request("get_block_count", "", "1.50"), result("7", "1.50")},
      {request("get_block_count", "", "-0"), result("7", "-0")},
      {request("get_block_count", "", R"("a\u0041\"")"), result("7", R"("a\u0041\"")")},
      {request("get_block_count", "", "null"), result("7", "null")},
      {request("get_block_count", "", "1e400"), result("7", "1e400")},
      // White space and member order of the envelope do not matter; unknown members are skipped.
      {R"( { "id" : 3 , "x": [{}], "method" : "get_block_count" , "jsonrpc" : "2.0" } )", result("7", "3")},
  });
}

TEST(MethodSet, EnvelopeErrors) {
  // A parse error carries no data and is answered to id null, because no id could be trusted.
  const std::string parse = error(-32700, "Parse error", std::nullopt, "null");
  check_table({
      {"", parse},
      {"{", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"get_block_count"} x)", parse},
      {"5", parse},
      {R"("get_block_count")", parse},
      {std::string(200, '[') + std::string(200, ']'), parse},
      // Bytes that are not UTF-8, even inside a member nobody reads.
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"get_block_count\"}", parse},
      {"[" + request("get_block_count", "") + ",{\"x\":\"\xc3\"}]", parse},
      // Not a valid request, but with a readable id: that id is answered.
      {R"({"jsonrpc":"1.0","id":5,"method":"get_block_count"})", error(-32600, "Invalid request", std::nullopt, "5")},
      {R"({"id":"a","method":"get_block_count"})", error(-32600, "Invalid request", std::nullopt, R"("a")")},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", error(-32600, "Invalid request", std::nullopt, "5")},
      {R"({"jsonrpc":"2.0","id":5})", error(-32600, "Invalid request", std::nullopt, "5")},
      {R"({"jsonrpc":"2.0","id":5,"method":"a","method":"b"})", error(-32600, "Invalid request", std::nullopt, "5")},
      // Without a readable id there is nobody to answer but null.
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"get_block_count"})", parse},
      {R"({"jsonrpc":"2.0","id":[1],"method":"get_block_count"})", parse},
      {R"({"jsonrpc":"2.0","id":true,"method":"get_block_count"})", parse},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"get_block_count"})", parse},
      {R"({"jsonrpc":"1.0","method":"get_block_count"})", parse},
      // Names match exactly.
      {request("vl_getblock", "[0]"), error(-32601, "Method not found")},
      {request("unknown", ""), error(-32601, "Method not found")},
  });
}

// A positional array supplies its first element and ignores any more. A named object is searched
// only at its top level: the "index" nested in "other" is skipped. The value 18446744073709551615
// is the largest u64 and is accepted whole. The transaction parameter is accepted as tx_hex, as
// txHex or by position.
TEST(MethodSet, PositionalAndNamedParameters) {
  check_table({
      {request("vl_getBlock", "[3]"), result(R"({"index":3})")},
      {request("vl_getBlock", R"([3, "extra"])"), result(R"({"index":3})")},
      {request("vl_getBlock", R"({"index": 3, "other": true})"), result(R"({"index":3})")},
      {request("vl_getBlock", R"({"other": {"index": 1}, "index": 18446744073709551615})"),
       result(R"({"index":18446744073709551615})")},
      {request("vl_getAccount", R"(["ab\u0063"])"), result(R"("account:abc")")},
      {request("vl_getTransaction", R"({"hash": " h "})"), result(R"("hash: h ")")},
      {request("vl_submitTransaction", R"({"tx_hex": "ab"})"), result(R"("tx:ab")")},
      {request("vl_submitTransaction", R"({"txHex": "ab"})"), result(R"("tx:ab")")},
      {request("vl_submitTransaction", R"(["ab"])"), result(R"("tx:ab")")},
  });
}

// Each data message gives a line and column counted inside the params text. 18446744073709551616
// is 2^64, one past the largest u64, so it is read as a floating point value and refused. tx_hex
// and txHex count as one field, always named tx_hex, which is why mixing them is a duplicate. When
// params is neither an array nor an object, the message quotes that text, and in the "a\"b" case
// the text is escaped once inside the message and again as a JSON string in data.
TEST(MethodSet, ParameterErrors) {
  check_table({
      {request("vl_getBlock", "[]"), invalid_params(R"("No more params")")},
      {request("vl_getBlock", ""), invalid_params(R"("No more params")")},
      {request("vl_getBlock", "null"), invalid_params(R"("No more params")")},
      // Only the exact text [] is an empty list.
      {request("vl_getBlock", "[ ]"), invalid_params(R"("expected value at line 1 column 2")")},
      {request("vl_getBlock", "{}"), invalid_params(R"("missing field `index` at line 1 column 2")")},
      {request("vl_getBlock", R"(["3"])"),
       invalid_params(R"("invalid type: string \"3\", expected u64 at line 1 column 3")")},
      {request("vl_getBlock", "[-1]"),
       invalid_params(R"("invalid value: integer `-1`, expected u64 at line 1 column 2")")},
      {request("vl_getBlock", "[1.5]"),
       invalid_params(R"("invalid type: floating point `1.5`, expected u64 at line 1 column 3")")},
      {request("vl_getBlock", "[18446744073709551616]"),
       invalid_params(R"("invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20")")},
      {request("vl_getBlock", R"({"index": "3"})"),
       invalid_params(R"("invalid type: string \"3\", expected u64 at line 1 column 13")")},
      {request("vl_getBlock", R"({"index": 1, "index": 2})"),
       invalid_params(R"("duplicate field `index` at line 1 column 22")")},
      {request("vl_getBlock", "7"),
       invalid_params(R"("Invalid params. Expected one of '[', ']' or ',' but found \"7\"")")},
      {request("vl_getBlock", R"("a\"b")"),
       invalid_params(R"("Invalid params. Expected one of '[', ']' or ',' but found \"\\\"a\\\\\\\"b\\\"\"")")},
      {request("vl_getAccount", "[5]"),
       invalid_params(R"("invalid type: integer `5`, expected a string at line 1 column 1")")},
      {request("vl_submitTransaction", R"({"tx_hex": "a", "txHex": "b"})"),
       invalid_params(R"("duplicate field `tx_hex` at line 1 column 25")")},
      {request("vl_submitTransaction", R"({"txHex": "a", "txHex": "b"})"),
       invalid_params(R"("duplicate field `tx_hex` at line 1 column 24")")},
      {request("vl_submitTransaction", R"({"txhex": "a"})"),
       invalid_params(R"("missing field `tx_hex` at line 1 column 14")")},
  });
}

// An error returned by a method keeps its own message under -32603. An exception is reduced to the
// generic message with no data, and the table shows that it does not disturb the later rows.
TEST(MethodSet, MethodErrorsAreAnsweredToTheirCall) {
  check_table({
      {request("vl_submitTransaction", R"(["fail"])"), error(-32603, "Failed to submit: no")},
      // A method that throws answers its own call and nothing else.
      {request("vl_submitTransaction", R"(["throw"])"), error(-32603, "Internal error")},
  });
}

// None of the three requests has an id, so each is a notification. An unknown method and bad
// params both stay silent, and the count of 1 shows that vl_getBlock with bad params never reached
// the server.
TEST(MethodSet, NotificationsRunButAreNeverAnswered) {
  auto server = std::make_shared<EchoServer>();
  const MethodSet methods = into_rpc(server);
  EXPECT_EQ(methods.handle(R"({"jsonrpc":"2.0","method":"get_block_count"})"), std::nullopt);
  EXPECT_EQ(methods.handle(R"({"jsonrpc":"2.0","method":"no_such_method"})"), std::nullopt);
  EXPECT_EQ(methods.handle(R"({"jsonrpc":"2.0","method":"vl_getBlock","params":"bad"})"), std::nullopt);
  EXPECT_EQ(server->calls.load(), 1);
}

TEST(MethodSet, Batches) {
  // Inside a batch, an element that is not an object (the 5, or the inner []) is answered by this
  // null-id parse error in its own position. The replace swaps the single character at offset 22,
  // the default id in the error text, for the string id "b". A batch made only of notifications
  // gives no answer at all.
  const std::string parse_null = error(-32700, "Parse error", std::nullopt, "null");
  check_table({
      {"[" + request("get_block_count", "", "1") + "," + request("vl_getBlock", "[2]", "2") + "]",
       "[" + result("7", "1") + "," + result(R"({"index":2})", "2") + "]"},
      // Each call is answered on its own, in order; notifications leave no answer.
      {"[" + request("nope", "", "1") + R"(,{"jsonrpc":"2.0","method":"get_block_count"},)" +
           request("vl_getBlock", "[]", "\"b\"") + ", 5]",
       "[" + error(-32601, "Method not found") + "," + invalid_params(R"("No more params")").replace(22, 1, "\"b\"") +
           "," + parse_null + "]"},
      {"[[]]", "[" + parse_null + "]"},
      // JSON-RPC 2.0: an empty batch is one invalid request.
      {"[]", error(-32600, "Invalid request", std::nullopt, "null")},
      {" [ ] ", error(-32600, "Invalid request", std::nullopt, "null")},
      {R"([{"jsonrpc":"2.0","method":"get_block_count"}])", std::nullopt},
  });
}

// The whole text is parsed before anything runs: the broken element at the end stops the
// submission in front of it, and the count stays 0.
TEST(MethodSet, BrokenBatchRunsNothing) {
  auto server = std::make_shared<EchoServer>();
  const MethodSet methods = into_rpc(server);
  const std::string broken = "[" + request("vl_submitTransaction", R"(["ab"])") + ", {]";
  EXPECT_EQ(methods.handle(broken), error(-32700, "Parse error", std::nullopt, "null"));
  EXPECT_EQ(server->calls.load(), 0);
}

// A single call is read once; what follows it, or bad bytes anywhere in the
// text, still keeps it from running.
TEST(MethodSet, BrokenSingleCallRunsNothing) {
  const std::string submit = request("vl_submitTransaction", R"(["ab"])");
  // The cases are: trailing text, a second call glued on, an incomplete UTF-8 lead byte in a
  // member nobody reads, a stray 0xff byte after the call, and a lone high surrogate escape in the
  // method name.
  const std::string texts[] = {
      submit + " x",   submit + " {",
      submit + submit, submit.substr(0, submit.size() - 1) + ",\"x\":\"\xc3\"}",
      submit + "\xff", R"({"jsonrpc":"2.0","id":1,"method":"vl_submitTransaction\ud800","params":["ab"]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A fresh server for each text, so a count of 0 belongs to that text alone.
    auto server = std::make_shared<EchoServer>();
    const MethodSet methods = into_rpc(server);
    EXPECT_EQ(methods.handle(text), error(-32700, "Parse error", std::nullopt, "null"));
    EXPECT_EQ(server->calls.load(), 0);
  }
}

TEST(MethodSet, AnswersOverTheBoundAreReplaced) {
  auto server = std::make_shared<EchoServer>();
  // 150 is the answer bound in bytes for this method set.
  const MethodSet methods = into_rpc(server, 150);
  const std::string too_big = R"("Exceeded max limit of 150")";
  // One call: the error keeps the call's id.
  EXPECT_EQ(methods.handle(request("vl_getBlock", "[99]", "\"q\"")),
            error(-32008, "Response is too big", too_big, "\"q\""));
  // A small answer after an oversized one passes unchanged, so the bound is applied to each handle
  // call on its own.
  EXPECT_EQ(methods.handle(request("vl_getBlock", "[1]")), result(R"({"index":1})"));
  // A batch whose answers together pass the bound is answered by one error,
  // and the calls after that point are not run.
  std::string batch = "[";
  // Ids 0 to 9, each answer about 35 bytes such as {"jsonrpc":"2.0","id":0,"result":7}, so the ten
  // together cannot fit in 150.
  for (int i = 0; i < 10; ++i) batch += (i ? "," : "") + request("get_block_count", "", std::to_string(i));
  batch += "]";
  // Reset so that only the batch's own calls are counted.
  server->calls = 0;
  EXPECT_EQ(methods.handle(batch), error(-32008, "Response is too big", too_big, "null"));
  // Fewer than ten calls shows that the batch stopped once the bound was passed, not after running
  // every call.
  EXPECT_LT(server->calls.load(), 10);
}

// The room the server holds for an answer before it is made: small for a
// single call of known result size, whatever it echoes, and never less than
// the answer then made.
TEST(MethodSet, AnswerBoundHoldsTheAnswer) {
  struct Case {
    const char* name;
    std::string request;
    bool small;  // under the largest answer's bound
  };
  const std::vector<Case> cases = {
      {"known result", request("get_block_count", ""), true},
      {"known result, its error echoing the text",
       request("vl_submitTransaction", "[\"" + std::string(300, 'z') + "\"]", "\"" + std::string(300, 'i') + "\""),
       true},
      {"a parse error", "{\"method\":\"get_block_count\",", true},
      {"a parse error in an open string", "{\"method\":\"vl_getBlock", true},
      {"a name of no bound among the params", request("get_block_count", "[\"vl_getBlock\"]"), false},
      {"a longer name of no method", request("vl_getBlocks", "[1]"), true},
      {"unknown method", request("no_such_method", ""), true},
      {"result of no bound", request("vl_getBlock", "[1]"), false},
      {"a name written with an escape", R"({"jsonrpc":"2.0","id":1,"method":"vl_get\u0042lock","params":[1]})", false},
      {"a batch of known results", " [" + request("get_block_count", "") + "]", false},
  };
  const MethodSet methods = into_rpc(std::make_shared<EchoServer>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is taken from the request text alone, before handle runs. It is compared with
    // max_response_bytes, the default here because into_rpc was given no limit.
    const std::size_t bound = methods.answer_bound(c.request);
    EXPECT_EQ(bound < methods.max_response_bytes(), c.small) << bound;
    // value_or("") counts a missing answer as zero bytes, so the bound must cover every answer
    // handle actually produces.
    EXPECT_LE(methods.handle(c.request).value_or("").size(), bound);
  }
}

}  // namespace
}  // namespace velmora::rpc
