/*
 * Tests Block's hash, creation and JSON forms. calculate_hash reads a fixed byte layout of the
 * members, and create gives an unsealed block whose time is floored at zero. to_json writes in
 * declaration order and the value form is keyed by name. from_json is checked for its error
 * positions and its nesting limit, including when the block sits inside an enclosing enum message.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include "answer_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"

namespace velmora {
namespace {

// Sixty-four '0' characters, the text create puts in each root.
const std::string kZeros(64, '0');

// Every member is set to a non-default value. The quote in prev_hash makes the writers escape it.
Block sample_block() {
  Block b;
  b.index = 3;
  b.timestamp = 1700000000;
  b.prev_hash = "p\"";
  b.hash = "h";
  b.transactions = {"t1", "t2"};
  b.transactions_root = "r1";
  b.state_root = "r2";
  b.receipts_root = "r3";
  b.validator = "v";
  b.nonce = 9;
  b.origin_id = "n1";
  b.signature = std::vector<std::uint8_t>{1, 2};
  return b;
}

constexpr std::string_view kSampleBlockText =
    R"({"index":3,"timestamp":1700000000,"prev_hash":"p\"","hash":"h","transactions":["t1","t2"],)"
    R"("transactions_root":"r1","state_root":"r2","receipts_root":"r3","validator":"v","nonce":9,)"
    R"("origin_id":"n1","signature":[1,2]})";
// The array form lists members by position in declaration order, with the signature as a byte
// array.
constexpr std::string_view kSampleArray = R"([3,1700000000,"p\"","h",["t1","t2"],"r1","r2","r3","v",9,"n1",[1,2]])";

TEST(BlockHash, ReproducesTheWorkedInput) {
  Block b;
  b.index = 1;
  b.timestamp = 258;
  b.prev_hash = "ab";
  b.transactions_root = b.state_root = b.receipts_root = kZeros;
  b.origin_id = "n1";
  // Index 1 and timestamp 258 (0x0102) are written as 8 little-endian bytes each, followed by the
  // bytes of "ab".
  std::vector<std::uint8_t> input = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x61, 0x62};
  input.insert(input.end(), 192, 0x30);
  // Three 64-character roots give 192 bytes. The empty validator adds nothing, and nonce 0 gives 8
  // zero bytes before origin "n1".
  input.insert(input.end(), 8, 0x00);
  input.push_back(0x6E);
  input.push_back(0x31);
  // 8 + 8 + 2 + 192 + 8 + 2 = 220 bytes in all.
  ASSERT_EQ(input.size(), 220u);
  EXPECT_EQ(b.calculate_hash(), vl::hex_encode(vl::sha256(input)));
}

TEST(BlockHash, CoversEveryMemberButHashTransactionsAndSignature) {
  const Block base = sample_block();
  const std::string h = base.calculate_hash();
  struct Change {
    const char* name;
    void (*apply)(Block&);
    bool changes_hash;
  };
  const Change changes[] = {
      {"index", [](Block& b) { b.index++; }, true},
      {"timestamp", [](Block& b) { b.timestamp++; }, true},
      {"prev_hash", [](Block& b) { b.prev_hash += "x"; }, true},
      {"transactions_root", [](Block& b) { b.transactions_root += "x"; }, true},
      {"state_root", [](Block& b) { b.state_root += "x"; }, true},
      {"receipts_root", [](Block& b) { b.receipts_root += "x"; }, true},
      {"validator", [](Block& b) { b.validator += "x"; }, true},
      {"nonce", [](Block& b) { b.nonce++; }, true},
      {"origin_id", [](Block& b) { b.origin_id += "x"; }, true},
      {"hash", [](Block& b) { b.hash = "other"; }, false},
      {"transactions", [](Block& b) { b.transactions.push_back("t3"); }, false},
      {"signature", [](Block& b) { b.signature.reset(); }, false},
      // Parts are joined without separators: moving a character across a border is invisible.
      {"prev_hash|transactions_root",
       [](Block& b) {
         b.transactions_root.insert(0, 1, b.prev_hash.back());
         b.prev_hash.pop_back();
       },
       false},
      {"receipts_root|validator",
       [](Block& b) {
         b.validator.insert(0, 1, b.receipts_root.back());
         b.receipts_root.pop_back();
       },
       false},
  };
  // Each change starts from a fresh copy, so only one member differs from the base.
  for (const Change& c : changes) {
    Block b = base;
    c.apply(b);
    EXPECT_EQ(b.calculate_hash() != h, c.changes_hash) << c.name;
  }
}

TEST(BlockCreate, GivesAnUnsealedBlockWithItsHash) {
  // 1700000000999 ms becomes 1700000000 s: the 999 ms are dropped, not rounded.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  const Block b = Block::create(0, "0", "master", now);
  EXPECT_EQ(b.index, 0u);
  EXPECT_EQ(b.timestamp, 1700000000u);
  EXPECT_EQ(b.prev_hash, "0");
  EXPECT_TRUE(b.transactions.empty());
  EXPECT_EQ(b.transactions_root, kZeros);
  EXPECT_EQ(b.state_root, kZeros);
  EXPECT_EQ(b.receipts_root, kZeros);
  EXPECT_EQ(b.validator, "");
  EXPECT_EQ(b.nonce, 0u);
  EXPECT_EQ(b.origin_id, "master");
  EXPECT_FALSE(b.signature.has_value());
  // The stored hash equals a fresh calculation and is 64 lower-case hex characters.
  EXPECT_EQ(b.hash, b.calculate_hash());
  EXPECT_EQ(b.hash.size(), 64u);
  EXPECT_EQ(b.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string text = b.to_json();
  EXPECT_EQ(text, fmt::format(R"({{"index":0,"timestamp":1700000000,"prev_hash":"0","hash":"{}","transactions":[],)"
                              R"("transactions_root":"{}","state_root":"{}","receipts_root":"{}","validator":"",)"
                              R"("nonce":0,"origin_id":"master","signature":null}})",
                              b.hash, kZeros, kZeros, kZeros));
}

TEST(BlockCreate, AClockBeforeTheEpochGivesZeroAndOneWarning) {
  // Five seconds before the epoch: create must not wrap to a huge unsigned time.
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  ::testing::internal::CaptureStdout();
  const Block b = Block::create(1, "x", "n", before);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.timestamp, 0u);
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[block] Warning: SystemTime went backwards"), 1u);
  // Exactly one newline, so the warning is one line, logged once.
  EXPECT_EQ(count("\n"), 1u);
  EXPECT_NE(out.find("WARN"), std::string::npos);
  EXPECT_NE(out.find("velmora::block"), std::string::npos);
}

TEST(BlockJson, TextFormInDeclarationOrder) {
  EXPECT_EQ(sample_block().to_json(), kSampleBlockText);
  Block b = sample_block();
  // An empty signature that is present is written as [], not null.
  b.signature = std::vector<std::uint8_t>{};
  EXPECT_TRUE(b.to_json().ends_with(R"("signature":[]})"));
  // serialize appends to the buffer's "[" rather than replacing it.
  std::string buffer = "[";
  vl::json::Writer writer(buffer);
  b.serialize(writer);
  EXPECT_TRUE(buffer.starts_with("[{\"index\":3,"));
}

TEST(BlockJson, ValueFormListsMembersByName) {
  const nlohmann::json v = sample_block().serialize_value();
  EXPECT_EQ(test::answer_text(sample_block()), v.dump());
  // The value form orders keys by name, unlike to_json's declaration order.
  EXPECT_EQ(v.dump(), R"({"hash":"h","index":3,"nonce":9,"origin_id":"n1","prev_hash":"p\"","receipts_root":"r3",)"
                      R"("signature":[1,2],"state_root":"r2","timestamp":1700000000,"transactions":["t1","t2"],)"
                      R"("transactions_root":"r1","validator":"v"})");
  Block unsigned_block = sample_block();
  unsigned_block.signature.reset();
  // An absent signature becomes null in the value form.
  EXPECT_TRUE(unsigned_block.serialize_value()["signature"].is_null());
}

TEST(BlockJson, ReadsBackThroughEveryForm) {
  const Block expected = sample_block();
  const std::string_view forms[] = {
      kSampleBlockText,
      kSampleArray,
      // reverse order, white space and members of other names with any value
      R"( { "signature" : [1,2], "origin_id":"n1","nonce":9,"validator":"v","receipts_root":"r3",
           "state_root":"r2","transactions_root":"r1","transactions":["t1","t2"],"hash":"h",
           "extra":{"a":[1,{"b":null}]},"more":-1.5e3,"prev_hash":"p\"","timestamp":1700000000,"index":3 } )",
      R"({"\u0069ndex":3,"timestamp":1700000000,"prev_hash":"p\"","hash":"h","transactions":["t1","t2"],)"
      R"("transactions_root":"r1","state_root":"r2","receipts_root":"r3","validator":"v","nonce":9,)"
      R"("origin_id":"n1","signature":[1,2]})",
  };
  for (const std::string_view text : forms) {
    const auto b = Block::from_json(text);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    EXPECT_EQ(*b, expected) << text;
  }
  // Signature: missing or null is absent, an empty array present and empty, 65 bytes read as they are.
  std::string base(kSampleBlockText);
  // Cuts the text just before the signature member so that each ending below can be appended.
  base = base.substr(0, base.find(",\"signature\""));
  EXPECT_FALSE(Block::from_json(base + "}")->signature.has_value());
  EXPECT_FALSE(Block::from_json(base + ",\"signature\":null}")->signature.has_value());
  EXPECT_EQ(Block::from_json(base + ",\"signature\":[]}")->signature, std::vector<std::uint8_t>{});
  std::string sig65 = "[0";
  for (int i = 1; i < 65; ++i) sig65 += ",255";
  EXPECT_EQ(Block::from_json(base + ",\"signature\":" + sig65 + "]}")->signature->size(), 65u);
  // u64 members at their bounds.
  const auto top = Block::from_json(R"([18446744073709551615,0,"","",[],"","","","",18446744073709551615,"",null])");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->index, UINT64_MAX);
  EXPECT_EQ(top->nonce, UINT64_MAX);
  // The text written for these bounds reads back equal.
  EXPECT_EQ(Block::from_json(top->to_json()).value(), *top);
}

// Rebuilds text as an object in declaration order, leaving out the named members.
std::string without(std::string_view text, std::initializer_list<std::string_view> members) {
  const auto v = nlohmann::json::parse(text);
  std::string out = "{";
  for (const std::string_view name : {"index", "timestamp", "prev_hash", "hash", "transactions", "transactions_root",
                                      "state_root", "receipts_root", "validator", "nonce", "origin_id", "signature"}) {
    if (std::find(members.begin(), members.end(), name) != members.end()) continue;
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", name, v[std::string(name)].dump());
  }
  return out + "}";
}

TEST(BlockJson, ReaderErrorsWithTheirPositions) {
  // Of the two removed members, hash comes first in declaration order and is the one reported, at
  // the text's full length.
  const std::string no_hash_nonce = without(kSampleBlockText, {"hash", "nonce"});
  const std::string eleven = R"([3,1700000000,"p","h",["t1"],"r1","r2","r3","v",9,"n1"])";
  const std::string thirteen = R"([3,1700000000,"p","h",["t1"],"r1","r2","r3","v",9,"n1",null,7])";
  const std::string comma = R"([3,1700000000,"p","h",["t1"],"r1","r2","r3","v",9,"n1",null,])";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Positions point where reading stopped. For thirteen items that is the extra 7 at size-1, and
  // for the trailing comma it is the final bracket. 18446744073709551616 does not fit a u64, so it
  // is read as floating point and shown as 18446744073709552000.0. An unknown key in trailing text
  // after a finished block is reported as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Block at line 1 column 5)"},
      {"7", "invalid type: integer `7`, expected struct Block at line 1 column 1"},
      {R"({"index":1,"index":2})", "duplicate field `index` at line 1 column 18"},
      {R"({"index":1,"ind\u0065x" :2})", "duplicate field `index` at line 1 column 24"},
      {R"({"signature":null,"signature":null})", "duplicate field `signature` at line 1 column 29"},
      {no_hash_nonce, fmt::format("missing field `hash` at line 1 column {}", no_hash_nonce.size())},
      {"{}", "missing field `index` at line 1 column 2"},
      {eleven,
       fmt::format("invalid length 11, expected struct Block with 12 elements at line 1 column {}", eleven.size())},
      {thirteen, fmt::format("trailing characters at line 1 column {}", thirteen.size() - 1)},
      {comma, fmt::format("trailing comma at line 1 column {}", comma.size())},
      {R"({"index":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"{\n  \"nonce\": -1\n}", "invalid value: integer `-1`, expected u64 at line 2 column 13"},
      {R"({"index":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"index":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {R"({"index":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 12)"},
      {R"({"prev_hash":null})", "invalid type: unit value, expected a string at line 1 column 17"},
      {R"({"transactions":null})", "invalid type: unit value, expected a sequence at line 1 column 20"},
      {R"({"transactions":[1]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"signature":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {R"({"signature":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 16"},
      {R"({"signature":[true]})", "invalid type: boolean `true`, expected u8 at line 1 column 18"},
      {R"({"signature":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 16)"},
      {R"({"index":1,})", "trailing comma at line 1 column 12"},
      {R"({"index" 1})", "expected `:` at line 1 column 10"},
      {R"({index:1})", "key must be a string at line 1 column 2"},
      {R"({"index":1)", "EOF while parsing an object at line 1 column 10"},
      {std::string(kSampleBlockText) + " x",
       fmt::format("trailing characters at line 1 column {}", kSampleBlockText.size() + 2)},
  };
  for (const Case& c : cases) {
    const auto b = Block::from_json(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_EQ(b.error().to_string(), c.expected) << c.text;
  }
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Puts the nested arrays under an unknown member x, placed before the block's own members.
std::string with_extra(std::size_t levels) {
  std::string text(kSampleBlockText);
  return "{\"x\":" + nested(levels) + "," + text.substr(1);
}

TEST(BlockJson, NestingCountsTheBlockAndSkippedValues) {
  // The block's own object is level 1.
  EXPECT_TRUE(Block::from_json(with_extra(126)).ok());
  const auto deep = Block::from_json(with_extra(127));
  ASSERT_FALSE(deep.ok());
  // 126 brackets plus the block's object make 127 levels and pass. The 127th bracket is at column
  // 5 + 127 = 132.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 132");
}

TEST(BlockJson, NestingCountsTheLevelsOfAnEnclosingMessage) {
  // A single variant name, so the outer object must be {"Block": …}.
  static constexpr std::string_view kVariants[] = {"Block"};
  const auto read_message = [](const std::string& text) {
    vl::json::Reader r(text);
    std::optional<Block> block;
    // read_enum hands over the variant form, and newtype_variant reads the block inside it, so the
    // block's object is one level deeper than when read alone.
    auto s = r.read_enum(kVariants, [&](std::size_t, vl::json::VariantForm form) -> vl::json::Status {
      return r.newtype_variant(form, [&]() -> vl::json::Status {
        auto b = Block::deserialize(r);
        // The block's error is moved out unchanged, keeping its position text.
        if (!b) return vl::Err(std::move(b).error());
        block = std::move(*b);
        return {};
      });
    });
    // end is called only on success, so the first error found is the one reported.
    if (s) s = r.end();
    return s.ok() ? std::string("ok") : s.error().to_string();
  };
  // The outer message object takes one level, so 125 brackets is now the most that passes.
  EXPECT_EQ(read_message("{\"Block\":" + with_extra(125) + "}"), "ok");
  // 9 characters of {"Block": plus 5 of {"x": plus 126 brackets put the failing bracket at column
  // 140.
  EXPECT_EQ(read_message("{\"Block\":" + with_extra(126) + "}"), "recursion limit exceeded at line 1 column 140");
}

}  // namespace
}  // namespace velmora
