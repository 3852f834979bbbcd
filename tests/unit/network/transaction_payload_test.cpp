// The gossiped transaction payload: both JSON forms and the refusals.
#include "network/messages/transaction_payload.h"

#include <gtest/gtest.h>

namespace velmora::network {
namespace {

// Turns a parse result into one comparable string: the error text when parsing fails, otherwise
// tx_id, origin_id, the byte counts of data and signature, and the timestamp joined by '|'. One
// equality per case then checks every field or the exact refusal.
std::string read(std::string_view text) {
  auto payload = TransactionPayload::from_json(text);
  if (!payload) return payload.error().to_string();
  return payload->tx_id + "|" + payload->origin_id + "|" + std::to_string(payload->data.size()) + "|" +
         std::to_string(payload->timestamp) + "|" + std::to_string(payload->signature.size());
}

TEST(TransactionPayload, FormsAndRefusals) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The payload parses from an object form or a five-element array in the order tx_id, origin_id,
  // data, timestamp, signature. data must be a byte array, so a string is refused and so is 256.
  // The timestamp accepts the full u64 range but not -1. Each refusal message ends with a line and
  // column.
  const std::vector<Case> cases = {
      {R"({"tx_id":"t","origin_id":"o","data":[123,125],"timestamp":5,"signature":[1]})", "t|o|2|5|1"},
      // Any member order; unknown members skipped whatever they hold.
      {R"( {"signature":[],"x":{"y":[1]},"timestamp":18446744073709551615,"data":[],"origin_id":"","tx_id":"a"} )",
       "a||0|18446744073709551615|0"},
      {R"(["t","o",[255],0,[]])", "t|o|1|0|0"},
      {R"({"tx_id":"t","origin_id":"o","data":"{}","timestamp":5,"signature":[]})",
       "invalid type: string \"{}\", expected a sequence at line 1 column 40"},
      {R"({"tx_id":"t","origin_id":"o","data":[256],"timestamp":5,"signature":[]})",
       "invalid value: integer `256`, expected u8 at line 1 column 40"},
      {R"({"tx_id":"t","origin_id":"o","data":[],"timestamp":-1,"signature":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"tx_id":"t","origin_id":"o","data":[],"timestamp":5})", "missing field `signature` at line 1 column 53"},
      {R"({"tx_id":"t","tx_id":"u","origin_id":"o","data":[],"timestamp":5,"signature":[]})",
       "duplicate field `tx_id` at line 1 column 20"},
      {R"(["t","o",[],5])", "invalid length 4, expected struct TransactionPayload with 5 elements at line 1 column 14"},
      {R"(["t","o",[],5,[],6])", "trailing characters at line 1 column 18"},
      {R"("t")", "invalid type: string \"t\", expected struct TransactionPayload at line 1 column 3"},
      {R"(["t","o",[],5,[]] x)", "trailing characters at line 1 column 19"},
  };
  // Streaming c.text after the check makes a failing case print its own input.
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace velmora::network
