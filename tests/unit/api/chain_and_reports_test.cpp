// What the chain, report and identity routes build, without a node or a
// server: the block number rule, the transaction text and the fixed answers.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/reader.h"
#include "handlers/block_id.h"
#include "handlers/identity.h"
#include "handlers/reports.h"
#include "handlers/submit_transaction.h"

namespace vl_api {
namespace {

// The table fixes the block-id rule: one optional leading plus, decimal digits only, leading zeros
// allowed, up to the full u64 maximum. Anything else, such as spaces at either end, a minus sign,
// a hex prefix, a second sign or one past the maximum, parses to 0. So 0 is also the answer for
// refused text, and "0" cannot be told apart from it here.
TEST(BlockId, ParsesOnlyAPlainUnsignedNumber) {
  struct Case {
    std::string text;
    std::uint64_t number;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"0", 0},
      {"-7", 0},
      {"abc", 0},
      {"7x", 0},
      {" 7", 0},
      {"7 ", 0},
      {"+", 0},
      {"++7", 0},
      {"+-7", 0},
      {"", 0},
      {"18446744073709551616", 0},
      {"0x10", 0},
  };
  // The quotes streamed around the text show where each case starts and ends, so a failing case
  // with a leading or trailing space is still readable.
  for (const Case& c : cases) EXPECT_EQ(parse_block_id(c.text), c.number) << '"' << c.text << '"';
}

// Runs the route's own body reader inside read_document, so the document-level checks and the
// field rules of read_submit_transaction both apply. A reader error is moved into an Err of the
// same Result type the lambda returns on success.
vl::Result<SubmitTransactionRequest, vl::JsonError> read_submit(std::string_view body) {
  return vl::json::read_document<SubmitTransactionRequest>(body, [](vl::json::Reader& reader) {
    SubmitTransactionRequest out;
    auto status = read_submit_transaction(reader, out);
    // Both branches spell out the full Result type so that the lambda has a single return type.
    if (!status) return vl::Result<SubmitTransactionRequest, vl::JsonError>(vl::Err(std::move(status).error()));
    return vl::Result<SubmitTransactionRequest, vl::JsonError>(std::move(out));
  });
}

TEST(SubmitTransaction, WritesTheNodesTransactionText) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"from":"a","to":"b","amount":5})",
       R"({"amount":5,"fee_limit":21000,"hash":"","nonce":0,"payload":[],"recipient":"b","sender":"a","signature":null,"tx_type":"Transfer"})"},
      {R"({"data":[1,2,255],"amount":18446744073709551615,"to":"","from":"q\"\\\n\u00e9","extra":{}})",
       R"({"amount":18446744073709551615,"fee_limit":21000,"hash":"","nonce":0,"payload":[1,2,255],"recipient":"","sender":"q\"\\\né","signature":null,"tx_type":"Transfer"})"},
      {R"({"from":"a","to":"b","amount":0,"data":null})",
       R"({"amount":0,"fee_limit":21000,"hash":"","nonce":0,"payload":[],"recipient":"b","sender":"a","signature":null,"tx_type":"Transfer"})"},
  };
  for (const Case& c : cases) {
    auto request = read_submit(c.body);
    // The ASSERT stops at the first body that fails to read, because dereferencing a failed
    // request below would be invalid.
    ASSERT_TRUE(request.ok()) << c.body << ": " << request.error().to_string();
    EXPECT_EQ(transaction_text(*request), c.text);
  }
}

// submit_params hex-encodes the text byte by byte and wraps it as the single string of a JSON
// array. The loop builds the expected hex the same way, with two lowercase digits per byte.
TEST(SubmitTransaction, SendsTheTextAsLowercaseHex) {
  auto request = read_submit(R"({"from":"a","to":"b","amount":5})");
  ASSERT_TRUE(request.ok());
  const std::string text = transaction_text(*request);
  std::string hex;
  for (unsigned char c : text) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(submit_params(*request), "[\"" + hex + "\"]");
  EXPECT_TRUE(submit_params(*request).starts_with(R"(["7b22616d6f756e74223a35)"));  // {"amount":5
}

// Each row is matched only on the start of its message, so any position detail appended after it
// does not matter. The rows show that a null to is a type error rather than a missing field, and
// that a repeated key is refused rather than the last one winning.
TEST(SubmitTransaction, RefusesBodiesThatDoNotFit) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"to":"b","amount":5})", "missing field `from`"},
      {R"({"from":"a","amount":5})", "missing field `to`"},
      {R"({"from":"a","to":null,"amount":5})", "invalid type: unit value, expected a string"},
      {R"({"from":"a","to":"b"})", "missing field `amount`"},
      {R"({"from":"a","to":"b","amount":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"from":"a","to":"b","amount":5,"data":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"from":"a","from":"a","to":"b","amount":5})", "duplicate field `from`"},
  };
  for (const Case& c : cases) {
    auto request = read_submit(c.body);
    ASSERT_FALSE(request.ok()) << c.body;
    EXPECT_TRUE(request.error().message.starts_with(c.error)) << c.body << ": " << request.error().message;
  }
}

// A default NodeStatus stands for a node call that failed. Each report then writes null where the
// status would go, except the peers answer, which writes the string "unknown". Each answer's keys
// come out in byte order.
TEST(Reports, ShowAFailedNodeCallAsNull) {
  const NodeStatus none;
  EXPECT_EQ(status_answer(0, none), R"({"status":"healthy","uptime_seconds":0,"velmora_node":null,"version":"0.1.0"})");
  EXPECT_EQ(validators_answer(none),
            R"({"node_status":null,"note":"Validator registry coming with governance module","validators":[]})");
  EXPECT_EQ(network_peers_answer(none),
            R"({"connected_peers":"unknown","note":"Peer discovery coming with libp2p integration","peers":[]})");
  EXPECT_EQ(sustainability_answer(none),
            R"({"carbon_offset_tons":0,"features":["ethical_provenance","fair_compensation","sustainable_consensus"],)"
            R"("green_validators":0,"node_status":null,"sustainability_score":0.95})");
  // The timestamp argument is copied into the answer unchanged; the answer does not read a clock.
  EXPECT_EQ(audit_answer(none, "2025-01-31T12:00:00.120+00:00"),
            R"x({"algorithms":["SHA-256","Ed25519 (OpenSSL 3)","AES-256-GCM"],)x"
            R"("features":["ethical_provenance","sovereign_identity","cross_chain","iot_integration","governance"],)"
            R"("node_status":null,"system_name":"Velmora","timestamp":"2025-01-31T12:00:00.120+00:00",)"
            R"("validation_passed":true})");
}

// NodeStatus holds the node's JSON text, and status_answer splices that text in verbatim. The
// other two answers are compared after parsing, which ignores spacing and key order.
TEST(Reports, EmbedTheNodeStatus) {
  const NodeStatus status =
      R"({"blocks":1,"connected_peers":"dynamic","genesis":"ab","mempool_size":0,"status":"online"})";
  EXPECT_EQ(status_answer(12, status),
            R"({"status":"healthy","uptime_seconds":12,"velmora_node":)" + *status + R"(,"version":"0.1.0"})");
  EXPECT_EQ(nlohmann::json::parse(validators_answer(status))["node_status"], nlohmann::json::parse(*status));
  EXPECT_EQ(nlohmann::json::parse(sustainability_answer(status))["node_status"], nlohmann::json::parse(*status));
}

// connected_peers is copied whatever its JSON type, null included, and objects come out with
// sorted keys. Only an absent status, a status that is not an object, or one without the key gives
// "unknown".
TEST(Reports, CopyConnectedPeersOfAnyTypeOrSayUnknown) {
  struct Case {
    NodeStatus status;
    std::string peers;
  };
  const Case cases[] = {
      {R"({"connected_peers":"dynamic","status":"online"})", R"("dynamic")"},
      {R"({"connected_peers":3})", "3"},
      {R"({"connected_peers":{"b":1,"a":[]}})", R"({"a":[],"b":1})"},
      {R"({"connected_peers":null})", "null"},
      {R"({"status":"online"})", R"("unknown")"},
      {R"(["connected_peers"])", R"("unknown")"},
      {"7", R"("unknown")"},
      {std::nullopt, R"("unknown")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        network_peers_answer(c.status),
        R"({"connected_peers":)" + c.peers + R"(,"note":"Peer discovery coming with libp2p integration","peers":[]})")
        << c.status.value_or("(none)");
  }
}

// The endpoint keys pad the method so that "GET" lines up with "POST". The last check requires the
// answer to be exactly what nlohmann's dump writes: sorted keys and no spaces.
TEST(Docs, ListFifteenEndpointsAndTheTiers) {
  const std::string text = docs_answer();
  const auto docs = nlohmann::json::parse(text);
  EXPECT_EQ(docs["endpoints"].size(), 15u);
  EXPECT_TRUE(docs["endpoints"].contains("GET  /blocks/count"));
  EXPECT_TRUE(docs["endpoints"].contains("POST /transactions"));
  EXPECT_EQ(
      docs["tiers"],
      nlohmann::json::parse(
          R"({"enterprise":{"daily_limit":"unlimited"},"free":{"daily_limit":100},"pro":{"daily_limit":10000}})"));
  const std::string description = docs["description"];
  EXPECT_EQ(description.size(), 92u);
  EXPECT_NE(description.find("API \xE2\x80\x94 sovereign"), std::string::npos);
  // Keys in byte order at every depth: the parsed form (which sorts) writes the same text.
  EXPECT_EQ(docs.dump(), text);
}

TEST(Identity, EchoesWhatItWasSent) {
  RegisterIdentityRequest registration;
  vl::json::Reader reader(R"({"public_key":"k\"\u0001","name":"","extra":[1]})");
  ASSERT_TRUE(read_register_identity(reader, registration).ok());
  EXPECT_EQ(registration_answer("00ff", registration),
            R"({"identity_id":"00ff","name":"","note":"Identity stored, verification required",)"
            R"("public_key":"k\"\u0001","status":"registered"})");

  VerifyIdentityRequest verification;
  vl::json::Reader verify_reader(R"(["never-issued","c","s"])");
  ASSERT_TRUE(read_verify_identity(verify_reader, verification).ok());
  EXPECT_EQ(verification_answer(verification),
            R"({"identity_id":"never-issued","note":"Identity verification coming with ed25519 signature check",)"
            R"("status":"verified"})");
}

// As in the submit tests, errors are checked by the start of their message only.
TEST(Identity, RefusesBodiesThatDoNotFit) {
  RegisterIdentityRequest registration;
  vl::json::Reader number_key(R"({"name":"a","public_key":5})");
  auto refused = read_register_identity(number_key, registration);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("invalid type: integer `5`, expected a string"));

  VerifyIdentityRequest verification;
  vl::json::Reader no_challenge(R"({"identity_id":"x","signature":"s"})");
  auto missing = read_verify_identity(no_challenge, verification);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("missing field `challenge`"));
}

}  // namespace
}  // namespace vl_api
