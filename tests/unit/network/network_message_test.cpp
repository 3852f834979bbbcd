// The gossip message reader: every variant in both forms, the refusals with
// their texts, and the nesting limit counted through the enclosing message.
#include "network/messages/network_message.h"

#include <gtest/gtest.h>

#include "common/overloaded.h"

namespace velmora::network {
namespace {

// Array form of a Block, with twelve positional fields (the count the Block length error below
// expects); its index is 3 and its hash is "h".
constexpr std::string_view kBlockArray = R"([3,1700000000,"p","h",["t1"],"r1","r2","r3","v",9,"n1",null])";
// Object form of a Block with named fields, index 4 and hash "h".
constexpr std::string_view kBlockObject =
    R"({"index":4,"timestamp":1,"prev_hash":"p","hash":"h","transactions":[],"transactions_root":"a",)"
    R"("state_root":"b","receipts_root":"c","validator":"v","nonce":0,"origin_id":"o","signature":[7]})";

std::string with_block(std::string_view before, std::string_view block, std::string_view after) {
  return std::string(before) + std::string(block) + std::string(after);
}

// One line that tells the variant and what was read.
std::string shown(const vl::Result<NetworkMessage, vl::JsonError>& read) {
  // A failed read becomes its error text, so successes and refusals are compared as one column of
  // strings.
  if (!read) return read.error().to_string();
  // Exactly one lambda matches the variant held in content, and each writes the fields that
  // identify it.
  return std::visit(
      vl::Overloaded{
          [](const Block& b) { return "Block #" + std::to_string(b.index) + " " + b.hash; },
          [](const TransactionPayload& p) {
            return "Transaction " + p.tx_id + " from " + p.origin_id + ", " + std::to_string(p.data.size()) +
                   " bytes at " + std::to_string(p.timestamp);
          },
          [](const ChainHeight& h) { return "ChainHeight " + h.origin_id + " " + std::to_string(h.height); },
          [](const BlockRequest& r) {
            return "BlockRequest " + std::to_string(r.from_height) + "-" + std::to_string(r.to_height);
          },
          [](const BlockResponse& r) {
            std::string out = "BlockResponse " + std::to_string(r.blocks.size());
            for (const Block& b : r.blocks) out += " #" + std::to_string(b.index);
            return out;
          },
      },
      read->content);
}

// Gives levels empty arrays nested inside each other; for example, 2 gives "[[]]".
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(NetworkMessage, FormsAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Further rules shown by these cases: the ChainHeight object ignores an unknown nested field,
  // and its array form is origin then height, accepting the largest u64. A request with from above
  // to is accepted as it stands, and every refusal that follows a parse error carries its line and
  // column.
  const std::vector<Case> cases = {
      // The five variants, object and array forms.
      {with_block(R"({"Block":)", kBlockObject, "}"), "Block #4 h"},
      {with_block(R"( { "Block" : )", kBlockArray, " } \n"), "Block #3 h"},
      {R"({"Transaction":{"tx_id":"t","origin_id":"o","data":[123,125],"timestamp":5,"signature":[]}})",
       "Transaction t from o, 2 bytes at 5"},
      {R"({"Transaction":["t","o",[],6,[1,2]]})", "Transaction t from o, 0 bytes at 6"},
      {R"({"ChainHeight":{"height":5,"extra":{"x":[1,{"y":null}]},"origin_id":"n"}})", "ChainHeight n 5"},
      {R"({"ChainHeight":["n",18446744073709551615]})", "ChainHeight n 18446744073709551615"},
      {R"({"BlockRequest":{"from_height":9,"to_height":2}})", "BlockRequest 9-2"},
      {R"({"BlockRequest":[0,0]})", "BlockRequest 0-0"},
      {R"({"BlockResponse":{"blocks":[]}})", "BlockResponse 0"},
      {with_block(R"({"BlockResponse":[[)", std::string(kBlockArray) + "," + std::string(kBlockObject), "]]}"),
       "BlockResponse 2 #3 #4"},

      // Not a message at all.
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("Block")", "invalid type: unit variant, expected newtype variant"},
      {R"("ChainHeight")", "invalid type: unit variant, expected struct variant"},
      {R"([{"Block":1}])", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"block":{}})",
       "unknown variant `block`, expected one of `Block`, `Transaction`, `ChainHeight`, `BlockRequest`, "
       "`BlockResponse` at line 1 column 8"},
      {with_block(R"({"Block":)", kBlockArray, R"(,"ChainHeight":["n",1]})"), "expected value at line 1 column 69"},
      {R"({"BlockRequest":[1,2]} x)", "trailing characters at line 1 column 24"},
      {R"({"BlockRequest":[1,2]})"
       "\n\n{}",
       "trailing characters at line 3 column 1"},

      // Fields of the wrong type, number or range.
      {R"({"Transaction":{"tx_id":"t","origin_id":"o","data":"{}","timestamp":5,"signature":[]}})",
       "invalid type: string \"{}\", expected a sequence at line 1 column 55"},
      {R"({"Transaction":["t","o",[256],5,[]]})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"Transaction":["t","o",[],5]})",
       "invalid length 4, expected struct TransactionPayload with 5 elements at line 1 column 29"},
      {R"({"Transaction":"t"})", "invalid type: string \"t\", expected struct TransactionPayload at line 1 column 18"},
      {R"({"ChainHeight":["n"]})",
       "invalid length 1, expected struct variant NetworkMessage::ChainHeight with 2 elements at line 1 column 20"},
      {R"({"ChainHeight":"n"})",
       "invalid type: string \"n\", expected struct variant NetworkMessage::ChainHeight at line 1 column 18"},
      {R"({"ChainHeight":{"origin_id":"n","height":1,"height":2}})", "duplicate field `height` at line 1 column 51"},
      {R"({"ChainHeight":{"origin_id":"n","height":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 44"},
      {R"({"BlockRequest":{"from_height":-1,"to_height":2}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"BlockRequest":{"from_height":1}})", "missing field `to_height` at line 1 column 33"},
      {R"({"BlockRequest":[1,2,3]})", "trailing characters at line 1 column 22"},
      {R"({"BlockRequest":true})",
       "invalid type: boolean `true`, expected struct variant NetworkMessage::BlockRequest at line 1 column 20"},
      {R"({"BlockResponse":[]})",
       "invalid length 0, expected struct variant NetworkMessage::BlockResponse with 1 element at line 1 column 19"},
      {R"({"BlockResponse":{"blocks":{}}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"BlockResponse":{"blocks":[[1,2]]}})",
       "invalid length 2, expected struct Block with 12 elements at line 1 column 33"},

      // The limit of 128 levels counts the message's own object and its content.
      {R"({"ChainHeight":{"origin_id":"n","height":1,"x":)" + nested_arrays(125) + "}}", "ChainHeight n 1"},
      {R"({"ChainHeight":{"origin_id":"n","height":1,"x":)" + nested_arrays(126) + "}}",
       "recursion limit exceeded at line 1 column 173"},
  };
  // Every text goes through from_json and is rendered by shown, so one expectation covers both the
  // variant read and the error.
  for (const Case& c : cases) EXPECT_EQ(shown(NetworkMessage::from_json(c.text)), c.expected) << c.text;
}

// from_bytes takes raw bytes; the two-byte UTF-8 letter in this text must come back unchanged in
// origin_id.
TEST(NetworkMessage, BytesAreReadAsUtf8) {
  const std::string good = R"({"ChainHeight":["é",1]})";
  EXPECT_EQ(
      shown(NetworkMessage::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()))),
      "ChainHeight é 1");
  // The byte 0xff sits at column 18, inside the string; the error is reported at column 19, one
  // past it.
  const std::vector<std::uint8_t> bad = {'{', '"', 'C', 'h', 'a', 'i',  'n', 'H', 'e', 'i', 'g', 'h',
                                         't', '"', ':', '[', '"', 0xff, '"', ',', '1', ']', '}'};
  EXPECT_EQ(shown(NetworkMessage::from_bytes(bad)), "invalid unicode code point at line 1 column 19");
}

}  // namespace
}  // namespace velmora::network
