/*
 * Tests TransactionReceipt's JSON in three directions. to_json writes compact text in field order.
 * serialize_value builds a nlohmann::json value whose dump lists members by name, and
 * test::answer_text must match that dump. from_json reads objects, positional arrays, or members
 * in any order, and skips unknown ones. Its failures carry a message with line and column, checked
 * against a table. The last test shows the nesting limit counting the receipt, its logs list, each
 * log and any skipped value.
 */
#include "core/receipt.h"

#include <gtest/gtest.h>

#include "answer_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// A receipt with one fixed value per field; status keeps its default, which the tests show writes
// as Success, and logs start empty.
TransactionReceipt success_receipt() {
  TransactionReceipt r;
  r.tx_hash = "t1";
  r.gas_used = 21000;
  r.block_hash = "b1";
  r.block_number = 7;
  r.tx_index = 0;
  return r;
}

TEST(ReceiptJson, TextFormByteForByte) {
  EXPECT_EQ(success_receipt().to_json(),
            R"({"tx_hash":"t1","status":"Success","gas_used":21000,"block_hash":"b1","block_number":7,)"
            R"("tx_index":0,"logs":[]})");
  TransactionReceipt failed = success_receipt();
  failed.status = TransactionStatus::failure("Insufficient balance");
  // A failure status is written as an object tagged Failure that holds a reason member.
  EXPECT_NE(failed.to_json().find(R"("status":{"Failure":{"reason":"Insufficient balance"}},)"), std::string::npos);
  // The reason holds a quote, a backslash, the letter n, a real newline and a two-byte UTF-8
  // character; the expected text escapes the quote, backslash and newline but keeps the UTF-8
  // bytes as they are.
  failed.status = TransactionStatus::failure("q\"b\\n\n\xc3\xa9");
  EXPECT_NE(failed.to_json().find(R"({"Failure":{"reason":"q\"b\\n\n)"
                                  "\xc3\xa9"
                                  R"("}})"),
            std::string::npos);
  TransactionReceipt with_logs = success_receipt();
  with_logs.logs = {TransactionLog{"a", {}, {}}, TransactionLog{"b", {"x", "y"}, {1, 2}}};
  EXPECT_TRUE(with_logs.to_json().ends_with(
      R"("logs":[{"address":"a","topics":[],"data":[]},{"address":"b","topics":["x","y"],"data":[1,2]}]})"));
}

TEST(ReceiptJson, ValueFormListsMembersByName) {
  TransactionReceipt r = success_receipt();
  r.status = TransactionStatus::failure("Invalid nonce");
  r.logs = {TransactionLog{"b", {"x"}, {3}}};
  r.tx_index = UINT64_MAX;
  // The largest 64-bit tx_index must come out as a plain integer, and answer_text must equal the
  // value form's dump.
  EXPECT_EQ(test::answer_text(r), r.serialize_value().dump());
  EXPECT_EQ(r.serialize_value().dump(),
            R"({"block_hash":"b1","block_number":7,"gas_used":21000,)"
            R"("logs":[{"address":"b","data":[3],"topics":["x"]}],"status":{"Failure":{"reason":"Invalid nonce"}},)"
            R"("tx_hash":"t1","tx_index":18446744073709551615})");
  EXPECT_EQ(success_receipt().serialize_value()["status"].dump(), R"("Success")");
}

TEST(ReceiptJson, ReadsBackThroughEveryForm) {
  TransactionReceipt expected = success_receipt();
  expected.status = TransactionStatus::failure("r");
  expected.logs = {TransactionLog{"b", {"x"}, {3}}};
  // The same receipt in three shapes. The first is the object in written order. The second is a
  // positional array in field order, with Failure's reason as a one-element array. The third
  // reorders the members and adds unknown content for the reader to skip: a member inside a log,
  // an extra array and a null inside Failure.
  const std::string_view forms[] = {
      R"({"tx_hash":"t1","status":{"Failure":{"reason":"r"}},"gas_used":21000,"block_hash":"b1","block_number":7,)"
      R"("tx_index":0,"logs":[{"address":"b","topics":["x"],"data":[3]}]})",
      R"(["t1",{"Failure":["r"]},21000,"b1",7,0,[["b",["x"],[3]]]])",
      R"({"logs":[{"data":[3],"topics":["x"],"address":"b","z":{}}],"extra":[1,{}],"tx_index":0,"block_number":7,)"
      R"("block_hash":"b1","gas_used":21000,"status":{"Failure":{"x":null,"reason":"r"}},"tx_hash":"t1"})",
  };
  for (const std::string_view text : forms) {
    const auto r = TransactionReceipt::from_json(text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, expected) << text;
  }
  // A tagged Success with null content reads the same as the bare string Success.
  const auto tagged_success = TransactionReceipt::from_json(R"(["t1",{"Success":null},21000,"b1",7,0,[]])");
  ASSERT_TRUE(tagged_success.ok());
  EXPECT_EQ(*tagged_success, success_receipt());
  // Whatever to_json writes, from_json must read back equal.
  const auto round = TransactionReceipt::from_json(expected.to_json());
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, expected);
}

TEST(ReceiptJson, ReaderErrorsWithTheirPositions) {
  // Six positional elements where seven are needed; the expected column is the text's length, that
  // of the closing bracket.
  const std::string six = R"(["t","Success",1,"b",2,3])";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each way a field can be wrong has its own message: a unit variant where a struct variant is
  // needed, an unknown variant, wrong lengths, and missing or duplicate fields. So do number types
  // out of place and a wrong top-level type. An object naming two variants fails at the second
  // one's value, where a closing brace was expected.
  const Case cases[] = {
      {R"({"status":"Failure"})", "invalid type: unit variant, expected struct variant at line 1 column 20"},
      {R"(["t","Failure",1,"b",2,3,[]])", "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {R"({"status":"Pending"})", "unknown variant `Pending`, expected `Success` or `Failure` at line 1 column 19"},
      {R"({"status":{"Other":null}})", "unknown variant `Other`, expected `Success` or `Failure` at line 1 column 18"},
      {R"({"status":{"Failure":[]}})",
       "invalid length 0, expected struct variant TransactionStatus::Failure with 1 element at line 1 column 23"},
      {R"({"status":{"Failure":{}}})", "missing field `reason` at line 1 column 23"},
      {R"({"status":{"Failure":{"reason":"a","reason":"b"}}})", "duplicate field `reason` at line 1 column 43"},
      {R"({"status":{"Failure":"x"}})",
       R"(invalid type: string "x", expected struct variant TransactionStatus::Failure at line 1 column 24)"},
      {R"({"status":5})", "expected value at line 1 column 11"},
      {R"({"status":null})", "expected value at line 1 column 11"},
      {R"({"status":{"Success":1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"status":{"Success":null,"Failure":null}})", "expected value at line 1 column 25"},
      {R"({"tx_index":-1})", "invalid value: integer `-1`, expected usize at line 1 column 14"},
      {R"({"gas_used":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"logs":null})", "invalid type: unit value, expected a sequence at line 1 column 12"},
      {R"({"logs":[5]})", "invalid type: integer `5`, expected struct TransactionLog at line 1 column 10"},
      {R"({"logs":[["a",[]]]})",
       "invalid length 2, expected struct TransactionLog with 3 elements at line 1 column 17"},
      {R"({"logs":[{"address":"a","topics":[1],"data":[]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"({"logs":[{"address":"a","topics":[],"data":[],"data":[]}]})", "duplicate field `data` at line 1 column 52"},
      {R"("r")", R"(invalid type: string "r", expected struct TransactionReceipt at line 1 column 3)"},
      {"{}", "missing field `tx_hash` at line 1 column 2"},
      {six, fmt::format("invalid length 6, expected struct TransactionReceipt with 7 elements at line 1 column {}",
                        six.size())},
  };
  for (const Case& c : cases) {
    const auto r = TransactionReceipt::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.text;
  }
}

TEST(ReceiptJson, NestingCountsLogsAndSkippedValues) {
  // Receipt (1), logs (2), a log (3), a skipped member inside it from level 4.
  const auto receipt_with = [](std::size_t levels) {
    // Worked example: with levels = 124 the innermost skipped array sits at depth 3 + 124 = 127
    // and is accepted; 125 reaches 128 and fails.
    return R"(["t","Success",1,"b",2,3,[{"address":"a","topics":[],"data":[],"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]]";
  };
  EXPECT_TRUE(TransactionReceipt::from_json(receipt_with(124)).ok());
  const auto deep = TransactionReceipt::from_json(receipt_with(125));
  ASSERT_FALSE(deep.ok());
  // Only the message is compared here, not the position.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace velmora
