/*
 * Covers Transaction's hash, signature check and JSON. calculate_hash joins its fields with no
 * separators, and an absent recipient hashes like an empty one. verify_signature accepts only when
 * three things hold: an ed25519 signature by the key the sender hex decodes to, made over the
 * hash's decoded bytes, and a stored hash that still matches the fields. The JSON tests pin
 * to_json's exact text and the value form, whose numbers are limited to 64 bits. They also check
 * json_size against the text length, and from_json's accepted forms, error messages and nesting
 * limit.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include "amounts.h"
#include "answer_text.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "common/hex.h"

namespace velmora {
namespace {

using test::k2to64;

// A transaction that sets every field, with a non-default kind, the largest 128-bit amount and
// both optional fields present; it matches kSampleTransactionText.
Transaction sample_tx() {
  Transaction tx;
  tx.tx_type = TransactionType::DataRecord;
  tx.sender = "ab";
  tx.recipient = "c";
  tx.amount = vl::kU128Max;
  tx.nonce = 1;
  tx.fee_limit = 2;
  tx.payload = {0, 255};
  tx.signature = std::vector<std::uint8_t>{9};
  tx.hash = "hh";
  return tx;
}

// The exact to_json output for sample_tx: fields in declaration order, the kind as its name, the
// amount as a bare integer and byte vectors as arrays of numbers.
constexpr std::string_view kSampleTransactionText =
    R"({"tx_type":"DataRecord","sender":"ab","recipient":"c","amount":340282366920938463463374607431768211455,)"
    R"("nonce":1,"fee_limit":2,"payload":[0,255],"signature":[9],"hash":"hh"})";

TEST(TransactionHash, ReproducesTheWorkedExample) {
  // A plain transfer with recipient and payload left at their defaults, checked against a fixed
  // digest.
  Transaction tx;
  tx.tx_type = TransactionType::Transfer;
  tx.sender = "abc";
  tx.amount = 1;
  tx.nonce = 0;
  tx.fee_limit = 21000;
  EXPECT_EQ(tx.calculate_hash(), "a2fca6115ef5da4c65618bc67d5398a5e5b8b86d3fe778c42e6b07af6d9d472b");
}

TEST(TransactionHash, PartsAreJoinedWithoutSeparators) {
  Transaction a;
  a.sender = "ab";
  a.recipient = "c";
  Transaction b;
  b.sender = "a";
  b.recipient = "bc";
  // "ab" then "c" and "a" then "bc" join to the same characters, so the hashes are equal.
  EXPECT_EQ(a.calculate_hash(), b.calculate_hash());
  Transaction absent;
  absent.sender = "s";
  Transaction empty = absent;
  empty.recipient = "";
  // A missing recipient adds nothing to the hashed input, exactly as an empty string does.
  EXPECT_EQ(absent.calculate_hash(), empty.calculate_hash());
  // The kind's name, the numbers' byte order and the payload all count.
  Transaction other_kind = absent;
  other_kind.tx_type = TransactionType::StakeWithdraw;
  EXPECT_NE(other_kind.calculate_hash(), absent.calculate_hash());
  Transaction high = absent;
  high.amount = k2to64;
  Transaction low = absent;
  low.amount = 1;
  EXPECT_NE(high.calculate_hash(), low.calculate_hash());
  Transaction with_payload = absent;
  with_payload.payload = {1};
  EXPECT_NE(with_payload.calculate_hash(), absent.calculate_hash());
}

// A transaction signed by a fixed key over its own hash.
Transaction signed_tx(const vl::ed25519::SigningKey& key, std::string sender) {
  // The hash is computed before signing, because the signature covers its decoded bytes rather
  // than its hex text.
  Transaction tx;
  tx.tx_type = TransactionType::Transfer;
  tx.sender = std::move(sender);
  tx.recipient = "bob";
  tx.amount = k2to64;
  tx.nonce = 4;
  tx.fee_limit = 21000;
  tx.payload = {1, 2, 3};
  tx.hash = tx.calculate_hash();
  const auto message = vl::hex_decode(tx.hash).value();
  const auto sig = key.sign(message);
  tx.signature = std::vector<std::uint8_t>(sig.begin(), sig.end());
  return tx;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(TransactionSignature, OrderedChecksAnswerYesOrNo) {
  // A fixed seed, zero except its first byte, makes the key and, since ed25519 signing is
  // deterministic, every signature the same on each run.
  vl::ed25519::Seed seed{};
  seed[0] = 7;
  const auto key = vl::ed25519::SigningKey::from_seed(seed);
  // The good sender is the hex of this key's public key; the cases below derive their wrong
  // senders from it.
  const std::string sender = vl::hex_encode(key.public_key());
  const Transaction good = signed_tx(key, sender);

  struct Case {
    const char* name;
    void (*change)(Transaction&, const vl::ed25519::SigningKey&);
    bool verifies;
  };
  // Each case copies the good transaction and applies one change. Cases that replace t with a
  // fresh signed_tx re-sign over a new, matching hash, so only the sender is wrong.
  const Case cases[] = {
      {"as signed", [](Transaction&, const vl::ed25519::SigningKey&) {}, true},
      {"hash in upper case", [](Transaction& t, const vl::ed25519::SigningKey&) { t.hash = upper(t.hash); }, false},
      {"hash of other fields", [](Transaction& t, const vl::ed25519::SigningKey&) { t.nonce++; }, false},
      {"no signature", [](Transaction& t, const vl::ed25519::SigningKey&) { t.signature.reset(); }, false},
      {"63-byte signature", [](Transaction& t, const vl::ed25519::SigningKey&) { t.signature->pop_back(); }, false},
      {"65-byte signature", [](Transaction& t, const vl::ed25519::SigningKey&) { t.signature->push_back(0); }, false},
      {"flipped signature bit", [](Transaction& t, const vl::ed25519::SigningKey&) { (*t.signature)[5] ^= 1; }, false},
      {"31-byte sender", [](Transaction& t, const vl::ed25519::SigningKey& k) { t = signed_tx(k, t.sender.substr(2)); },
       false},
      {"odd-length sender",
       [](Transaction& t, const vl::ed25519::SigningKey& k) { t = signed_tx(k, t.sender.substr(1)); }, false},
      {"sender not hexadecimal",
       [](Transaction& t, const vl::ed25519::SigningKey& k) { t = signed_tx(k, "zz" + t.sender.substr(2)); }, false},
      {"sender no curve point",
       [](Transaction& t, const vl::ed25519::SigningKey& k) { t = signed_tx(k, "02" + std::string(62, '0')); }, false},
      {"another key's sender",
       [](Transaction& t, const vl::ed25519::SigningKey& k) {
         // A second key from another seed gives a valid public key that does not belong to the
         // signing key.
         vl::ed25519::Seed other{};
         other[0] = 8;
         t = signed_tx(k, vl::hex_encode(vl::ed25519::SigningKey::from_seed(other).public_key()));
       },
       false},
      // The same key in upper case is another sender text with its own hash.
      {"upper-case sender signed over its own hash",
       [](Transaction& t, const vl::ed25519::SigningKey& k) { t = signed_tx(k, upper(t.sender)); }, true},
  };
  for (const Case& c : cases) {
    Transaction tx = good;
    c.change(tx, key);
    EXPECT_EQ(tx.verify_signature(), c.verifies) << c.name;
  }
  // Upper-casing the sender changes the hash, so a signature over one spelling cannot serve the
  // other.
  EXPECT_NE(signed_tx(key, upper(sender)).hash, good.hash);
  Transaction crossed = good;
  // Same key bytes in other text: the stored hash no longer matches the fields, so verification
  // fails.
  crossed.sender = upper(sender);
  EXPECT_FALSE(crossed.verify_signature());
}

TEST(TransactionJson, TextAndValueForms) {
  EXPECT_EQ(sample_tx().to_json(), kSampleTransactionText);
  Transaction tx = sample_tx();
  // UINT64_MAX is the largest amount the value form can hold; its dump lists members by name.
  tx.amount = UINT64_MAX;
  const auto value = tx.serialize_value();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(test::answer_text(tx), value->dump());
  EXPECT_EQ(value->dump(), R"({"amount":18446744073709551615,"fee_limit":2,"hash":"hh","nonce":1,"payload":[0,255],)"
                           R"("recipient":"c","sender":"ab","signature":[9],"tx_type":"DataRecord"})");
  tx.recipient.reset();
  tx.signature.reset();
  EXPECT_TRUE(tx.serialize_value()->at("recipient").is_null());
  EXPECT_TRUE(tx.serialize_value()->at("signature").is_null());
  // Amounts past the 64-bit range make serialize_value fail, and answer_text then shows that error
  // instead of a value.
  for (const vl::u128 amount : {k2to64, vl::kU128Max}) {
    tx.amount = amount;
    const auto big = tx.serialize_value();
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(), "number out of range");
    EXPECT_EQ(test::answer_text(tx), "error: number out of range");
  }
}

TEST(TransactionJson, AmountsReadAndWriteInFull) {
  // Unlike the value form, to_json and from_json keep all 128 bits: zero, an amount above 64 bits
  // and the 128-bit maximum all round trip.
  for (const vl::u128 amount : {vl::u128{0}, k2to64, vl::kU128Max}) {
    Transaction tx = sample_tx();
    tx.amount = amount;
    const std::string text = tx.to_json();
    EXPECT_NE(text.find("\"amount\":" + vl::u128_to_string(amount) + ","), std::string::npos);
    const auto back = Transaction::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->amount, amount);
  }
}

// The pool bounds its bytes by this length; it must be the text's to the byte.
TEST(TransactionJson, SizeIsTheLengthOfTheText) {
  struct Case {
    std::string_view name;
    void (*change)(Transaction&);
  };
  // Every byte value from 0 to 255 once, built only on the first call.
  static const std::vector<std::uint8_t> kEveryByte = [] {
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
  }();
  // The cases aim where a length count could drift from the writer. These include digit-count
  // boundaries such as 9 against 10, escaped and control characters, multi-byte UTF-8, and bytes
  // that are not UTF-8.
  const Case cases[] = {
      {"sample", [](Transaction&) {}},
      {"default", [](Transaction& tx) { tx = Transaction{}; }},
      {"every kind", [](Transaction& tx) { tx.tx_type = TransactionType::StakeWithdraw; }},
      {"no recipient or signature",
       [](Transaction& tx) {
         tx.recipient.reset();
         tx.signature.reset();
       }},
      {"empty texts and lists",
       [](Transaction& tx) {
         tx.sender.clear();
         tx.recipient = "";
         tx.payload.clear();
         tx.signature = std::vector<std::uint8_t>{};
         tx.hash.clear();
       }},
      {"numbers at their digit bounds",
       [](Transaction& tx) {
         tx.amount = 0;
         tx.nonce = 9;
         tx.fee_limit = 10;
       }},
      {"largest numbers",
       [](Transaction& tx) {
         tx.amount = vl::kU128Max;
         tx.nonce = UINT64_MAX;
         tx.fee_limit = UINT64_MAX;
       }},
      {"amount above 64 bits", [](Transaction& tx) { tx.amount = k2to64; }},
      {"every byte value", [](Transaction& tx) { tx.payload = tx.signature.emplace(kEveryByte); }},
      {"escapes",
       [](Transaction& tx) {
         tx.sender = "q\"b\\s/\b\t\n\f\r";
         // The explicit length 7 keeps the embedded NUL and the bytes after it.
         tx.recipient = std::string("nul\0\x01\x1f\x7f", 7);
         tx.hash = "\x1b[0m";
       }},
      {"unicode",
       [](Transaction& tx) {
         tx.sender = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91";
         tx.recipient = "\xe6\x97\xa5\xe6\x9c\xac";
       }},
      {"bytes that are no UTF-8", [](Transaction& tx) { tx.hash = "\xff\xfe\xc3"; }},
  };
  // SCOPED_TRACE names the case in any failure, and the streamed text shows what was miscounted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = sample_tx();
    c.change(tx);
    EXPECT_EQ(tx.json_size(), tx.to_json().size()) << tx.to_json();
  }
}

TEST(TransactionJson, ReadsBackThroughEveryForm) {
  const Transaction expected = sample_tx();
  // Four texts for one transaction. The first is the object form. The second is the positional
  // array. The third has members reordered, an unknown member holding nested values, and the kind
  // given as a tagged null. The fourth is the array spread over spaces, tabs and newlines, with a
  // newline after its closing bracket.
  const std::string_view forms[] = {
      kSampleTransactionText,
      R"(["DataRecord","ab","c",340282366920938463463374607431768211455,1,2,[0,255],[9],"hh"])",
      R"({"hash":"hh","signature":[9],"x":{"y":[null,true,-1e-9]},"payload":[0,255],"fee_limit":2,"nonce":1,)"
      R"("amount":340282366920938463463374607431768211455,"recipient":"c","sender":"ab","tx_type":{"DataRecord":null}})",
      "[ \"DataRecord\" ,\n\"ab\" ,\t\"c\" , 340282366920938463463374607431768211455 , 1 , 2 , [ 0 , 255 ] , [ 9 ] , "
      "\"hh\" ]\n",
  };
  for (const std::string_view text : forms) {
    const auto tx = Transaction::from_json(text);
    ASSERT_TRUE(tx.ok()) << tx.error().to_string();
    EXPECT_EQ(*tx, expected) << text;
  }
  // recipient and signature: missing and null both read as absent.
  const auto bare = Transaction::from_json(
      R"({"tx_type":"Transfer","sender":"s","amount":0,"nonce":0,"fee_limit":0,"payload":[],"hash":"h"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->recipient.has_value());
  EXPECT_FALSE(bare->signature.has_value());
  // In the array form the optional fields still take their places, so absence is written as null.
  const auto nulls = Transaction::from_json(R"(["Transfer","s",null,0,0,0,[],null,"h"])");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, *bare);
}

TEST(TransactionJson, ReaderErrorsWithTheirPositions) {
  // eight lacks the hash and ten adds a tenth element; comma puts a comma right before the closing
  // bracket.
  const std::string eight = R"(["Transfer","s",null,0,0,0,[],null])";
  const std::string ten = R"(["Transfer","s",null,0,0,0,[],null,"h",1])";
  const std::string comma = R"(["Transfer","s",null,0,0,0,[],null,"h",])";
  const std::string kinds =
      "expected one of `Transfer`, `DataRecord`, `GovernanceAction`, `StakeDeposit`, `StakeWithdraw`";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Empty input fails at column 0. The amount, read as a 128-bit integer, has its own messages:
  // negative or too-large values are out of range, and quoted or zero-led values are invalid. A
  // fraction or exponent ends the number early, so the next character is reported. The 64-bit
  // fields give typed messages instead, and "-0" is read as the float -0.0. Trailing characters
  // are reported at the first extra element, a trailing comma at the bracket after it.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `tx_type` at line 1 column 2"},
      {R"({"tx_type":"Transfer"})", "missing field `sender` at line 1 column 22"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Transaction at line 1 column 5)"},
      {R"({"tx_type":"transfer"})", "unknown variant `transfer`, " + kinds + " at line 1 column 21"},
      {R"({"tx_type":{"transfer":null}})", "unknown variant `transfer`, " + kinds + " at line 1 column 22"},
      {R"({"tx_type":5})", "expected value at line 1 column 12"},
      {R"({"tx_type":null})", "expected value at line 1 column 12"},
      {R"({"tx_type":[]})", "expected value at line 1 column 12"},
      {R"({"tx_type":true})", "expected value at line 1 column 12"},
      {R"({"tx_type":{"Transfer":1}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"tx_type":{"Transfer":null,"DataRecord":null}})", "expected value at line 1 column 27"},
      {R"({"amount":-1})", "number out of range at line 1 column 11"},
      {R"({"amount":"5"})", "invalid number at line 1 column 11"},
      {R"({"amount":01})", "invalid number at line 1 column 12"},
      {R"({"amount":340282366920938463463374607431768211456})", "number out of range at line 1 column 49"},
      {R"({"amount":1.5})", "expected `,` or `}` at line 1 column 12"},
      {R"({"amount":1e5})", "expected `,` or `}` at line 1 column 12"},
      {R"(["Transfer","a",null,1.5])", "expected `,` or `]` at line 1 column 23"},
      {R"({"nonce":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"nonce":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"fee_limit":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 16"},
      {R"({"payload":null})", "invalid type: unit value, expected a sequence at line 1 column 15"},
      {R"({"payload":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"signature":[1,"2"]})", R"(invalid type: string "2", expected u8 at line 1 column 19)"},
      {R"({"recipient":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"sender":null})", "invalid type: unit value, expected a string at line 1 column 14"},
      {R"({"recipient":null,"recipient":"a"})", "duplicate field `recipient` at line 1 column 29"},
      {R"({"signature":null,"signature":null})", "duplicate field `signature` at line 1 column 29"},
      {eight,
       fmt::format("invalid length 8, expected struct Transaction with 9 elements at line 1 column {}", eight.size())},
      {ten, fmt::format("trailing characters at line 1 column {}", ten.size() - 1)},
      {comma, fmt::format("trailing comma at line 1 column {}", comma.size())},
      {std::string(kSampleTransactionText) + "\n}", "trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) {
    const auto tx = Transaction::from_json(c.text);
    ASSERT_FALSE(tx.ok()) << c.text;
    EXPECT_EQ(tx.error().to_string(), c.expected) << c.text;
  }
}

TEST(TransactionJson, NestingLimitCountsSkippedValues) {
  const std::string tail = std::string(kSampleTransactionText).substr(1);
  const auto with_extra = [&](std::size_t levels) {
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "," + tail;
  };
  // One object level plus 126 skipped arrays reaches depth 127 and is accepted. With 127 arrays
  // the last bracket, at column 5 + 127 = 132, is level 128 and fails.
  EXPECT_TRUE(Transaction::from_json(with_extra(126)).ok());
  const auto deep = Transaction::from_json(with_extra(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 132");
  // Objects count like arrays.
  std::string objects = "{\"x\":";
  // 127 nested single-member objects inside the outer one reach the same depth 128 and fail the
  // same way.
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1" + std::string(127, '}') + "," + tail;
  const auto deep_objects = Transaction::from_json(objects);
  ASSERT_FALSE(deep_objects.ok());
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace velmora
