/*
 * Tests the three lineage record types: the root registry OriginOfVelmora, the per-tenant
 * TenantVelmora and the leaf ChildNodeBlock. Worked hashes pin the exact SHA-256 hex that each
 * create or register call leaves in the hash field, and digests built by hand show what goes into
 * it and in what order. Further cases cover the clock (whole seconds, clamping before the epoch
 * with one warning per record) and that calculate_hash ignores the stored hash. The rest cover the
 * message each record signs and which keys and signatures verify_parent_signature accepts.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "lineage/child_node.h"
#include "lineage/origin_of_origin.h"
#include "lineage/tenant_origin.h"
#include "tests/support/fixed_keys.h"
#include "tests/support/log_lines.h"
#include "tests/support/stdout_capture.h"

namespace velmora::lineage {
namespace {

using vl::test::fixed_key;
using vl::test::sign_text;

using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed creation time, so the timestamp, and with it every worked hash, is the same on every
// run.
const system_clock::time_point kAt1700000000{seconds(1700000000)};

struct HashExample {
  const char* name;
  std::function<std::string()> hash;
  const char* expected;
};
void PrintTo(const HashExample& c, std::ostream* os) { *os << c.name; }

class WorkedHashes : public ::testing::TestWithParam<HashExample> {};

// Each case builds its record inside the lambda, so construction happens when the test runs, not
// when cases are registered.
TEST_P(WorkedHashes, Reproduce) { EXPECT_EQ(GetParam().hash(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lineage, WorkedHashes,
    ::testing::Values(
        HashExample{"root_without_tenants", [] { return OriginOfVelmora::create("3.1-stable", kAt1700000000).hash; },
                    "ab5bb2577ad405fb2f02da089d4f83107a60f7edb5326865a06abd161e0ca9fe"},
        HashExample{"root_with_tenants_registered_out_of_order",
                    [] {
                      // Each registration replaces root.hash; registering b before a still has to
                      // give the hash with tenants in key order.
                      auto root = OriginOfVelmora::create("3.1-stable", kAt1700000000);
                      root.register_tenant("b", Bytes{0x02});
                      root.register_tenant("a", Bytes{0x01});
                      return root.hash;
                    },
                    "e7708d6fb82af863f4bfafdc381ba7750ca5e2e8c0c25dfd1bf6bc0b83593d3d"},
        HashExample{"tenant_with_one_child",
                    [] {
                      // register_child likewise recomputes the tenant's hash with the child
                      // included.
                      auto tenant = TenantVelmora::create("r", "n", kAt1700000000);
                      tenant.register_child("c", Bytes{0x01, 0x02});
                      return tenant.hash;
                    },
                    "93dfcfa8469104195d2874ed67985fbf80a3b653a22e559acc682ddf1f628679"},
        HashExample{"child_with_members_sorted",
                    [] {
                      // b is inserted before a, but the canonical text sorts them into
                      // {"a":1,"b":[true,null]}.
                      auto attributes = nlohmann::json::object();
                      attributes["b"] = nlohmann::json::array({true, nullptr});
                      attributes["a"] = 1;
                      return ChildNodeBlock::create(GenerationLevel::SingleTrack, "t", "r", "p", attributes).hash;
                    },
                    "9006fb25ae665adecddb840453072d6ae9852df3f79e58fe31a7fd9e4028041e"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tenants are keyed by name: the second registration overwrites the key bytes, and the hash equals
// that of a root given only the final key.
TEST(OriginOfVelmora, RegisteringTheSameTenantTwiceKeepsTheSecondKey) {
  auto twice = OriginOfVelmora::create("3.1-stable", kAt1700000000);
  twice.register_tenant("a", Bytes{0x01});
  twice.register_tenant("a", Bytes{0x09, 0x09});
  auto once = OriginOfVelmora::create("3.1-stable", kAt1700000000);
  once.register_tenant("a", Bytes{0x09, 0x09});

  EXPECT_EQ(twice.tenants.size(), 1u);
  EXPECT_EQ(twice.tenants.at("a"), (Bytes{0x09, 0x09}));
  EXPECT_EQ(twice.hash, once.hash);
}

TEST(OriginOfVelmora, TenantsEnterTheHashInUnsignedByteOrder) {
  // "\xc3\xa9" (é) sorts after "z" byte-wise; a signed-char comparison would put it first.
  auto root = OriginOfVelmora::create("l", kAt1700000000);
  root.register_tenant("\xc3\xa9", Bytes{0x01});
  root.register_tenant("z", Bytes{0x02});

  // Rebuilds the root hash by hand from the timestamp as eight bytes, then the label, then each
  // tenant's name followed by its key bytes, so z (0x7a) is hashed before é (0xc3 0xa9).
  vl::Sha256 sha;
  const std::uint8_t timestamp[8] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};  // 1700000000
  sha.update(std::span(timestamp)).update("l").update("z").update(Bytes{0x02}).update("\xc3\xa9").update(Bytes{0x01});
  EXPECT_EQ(root.hash, vl::hex_encode(sha.finish()));
}

// Logging is set up plainly before the capture starts, so the expected lines carry no colour codes
// and only output from the two create calls is compared.
TEST(LineageClock, ClockBeforeTheEpochGivesTimestampZeroAndOneWarning) {
  vl::test::init_plain_logging();
  // Five seconds before the epoch, a negative duration that an unsigned timestamp cannot hold.
  const system_clock::time_point before_epoch{seconds(-5)};
  vl::test::StdoutCapture capture;
  const auto root = OriginOfVelmora::create("x", before_epoch);
  const auto tenant = TenantVelmora::create("r", "n", before_epoch);
  const auto lines = vl::test::lines_without_timestamp(capture.take());

  // The timestamp is clamped to zero, and the stored hash still agrees with calculate_hash.
  EXPECT_EQ(root.timestamp, 0u);
  EXPECT_EQ(tenant.timestamp, 0u);
  EXPECT_EQ(root.hash, root.calculate_hash());
  // Exactly one warning per record, in creation order, each tagged with its own module path.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         " WARN velmora::lineage::origin_of_origin: [lineage] Warning: SystemTime went backwards",
                         " WARN velmora::lineage::tenant_origin: [lineage] Warning: SystemTime went backwards"));
}

TEST(LineageClock, TimestampIsWholeSecondsOfTheCreationTime) {
  // The 999 milliseconds past the second are dropped, not rounded up.
  const auto tenant = TenantVelmora::create("r", "n", kAt1700000000 + std::chrono::milliseconds(999));
  EXPECT_EQ(tenant.timestamp, 1700000000u);
}

TEST(ChildNodeBlock, OverwrittenHashDoesNotChangeTheCalculatedHash) {
  auto child = ChildNodeBlock::create(GenerationLevel::Child, "t", "r", "p", nlohmann::json::object());
  const std::string original = child.hash;
  child.hash = "anything";
  // calculate_hash reads the record's fields but not its hash member, so overwriting hash does not
  // change the result.
  EXPECT_EQ(child.calculate_hash(), original);
}

TEST(ChildNodeBlock, GenerationNameAndAttributesEnterTheHash) {
  const auto base = ChildNodeBlock::create(GenerationLevel::Child, "t", "r", "p", nlohmann::json{{"k", 2.0}});
  const auto grand = ChildNodeBlock::create(GenerationLevel::GrandChild, "t", "r", "p", nlohmann::json{{"k", 2.0}});
  const auto integer = ChildNodeBlock::create(GenerationLevel::Child, "t", "r", "p", nlohmann::json{{"k", 2}});
  EXPECT_NE(base.hash, grand.hash);
  // 2.0 is written "2.0" and 2 is written "2": the texts, and so the hashes, differ.
  EXPECT_NE(base.hash, integer.hash);
  // The hash is SHA-256 over the generation name, then the three text arguments in creation order,
  // then the canonical attribute text, joined with no separators and hex-encoded.
  EXPECT_EQ(base.hash, vl::hex_encode(vl::sha256(std::string("Child") + "t" + "r" + "p" + R"({"k":2.0})")));
}

TEST(ChildNodeBlock, AttributesWithoutJsonTextLeaveTheHashOverTheFieldsBefore) {
  const auto child =
      ChildNodeBlock::create(GenerationLevel::GreatGrandChild, "t", "r", "p", nlohmann::json::binary({1, 2, 3}));
  // canonical_json has no text for binary, so nothing is appended after the four leading strings.
  EXPECT_EQ(child.hash, vl::hex_encode(vl::sha256("GreatGrandChildtrp")));
}

TEST(ParentSignatureMessages, AreTheParentFieldsConcatenated) {
  const auto tenant = TenantVelmora::create("root-hash", "Name", kAt1700000000);
  const auto child = ChildNodeBlock::create(GenerationLevel::Child, "tenant-hash", "r", "proj", nullptr);
  // The tenant signs its root hash followed by its name, and the child signs its tenant hash
  // followed by its project, so the child's root-hash argument is outside its signature.
  EXPECT_EQ(tenant.parent_signature_message(), "root-hashName");
  EXPECT_EQ(child.parent_signature_message(), "tenant-hashproj");
}

// One signed tenant and child; each case changes the key or the signature.
struct SignatureCase {
  const char* name;
  std::function<void(Bytes& key, Bytes& signature)> change;
  bool expected;
};
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class ParentSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(ParentSignature, TenantAndChildAgree) {
  const auto parent = fixed_key(0x11);
  auto tenant = TenantVelmora::create("root", "tenant", kAt1700000000);
  auto child = ChildNodeBlock::create(GenerationLevel::SingleTrack, "tenant", "root", "proj", nullptr);
  tenant.parent_signature = sign_text(parent, tenant.parent_signature_message());
  child.parent_signature = sign_text(parent, child.parent_signature_message());

  const Bytes public_key(parent.public_key().begin(), parent.public_key().end());
  Bytes tenant_key = public_key;
  Bytes child_key = public_key;
  // The same change is applied to both records, so tenant and child must give the same answer in
  // every case.
  GetParam().change(tenant_key, tenant.parent_signature);
  GetParam().change(child_key, child.parent_signature);
  EXPECT_EQ(tenant.verify_parent_signature(tenant_key), GetParam().expected);
  EXPECT_EQ(child.verify_parent_signature(child_key), GetParam().expected);
}

// Adds the group order L to S: the same point equation holds, so only the
// reduced-scalar rule rejects it.
void add_group_order_to_s(Bytes& signature) {
  static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds the 32-byte table to bytes 32 to 63 as little-endian numbers, carrying from the low byte
  // upward; a carry out of the top byte is dropped, and the signature must already hold 64 bytes
  // because indexing is unchecked.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
}

// Only good and small_order_key_accepted verify; each of the other cases changes either the key or
// the signature, never both.
INSTANTIATE_TEST_SUITE_P(
    Lineage, ParentSignature,
    ::testing::Values(SignatureCase{"good", [](Bytes&, Bytes&) {}, true},
                      SignatureCase{"other_key",
                                    [](Bytes& key, Bytes&) {
                                      const auto other = fixed_key(0x22);
                                      // Replaces the key with another valid public key, so the
                                      // signature is well formed but checked under the wrong key.
                                      key.assign(other.public_key().begin(), other.public_key().end());
                                    },
                                    false},
                      SignatureCase{"key_of_31_bytes", [](Bytes& key, Bytes&) { key.pop_back(); }, false},
                      SignatureCase{"key_of_33_bytes", [](Bytes& key, Bytes&) { key.push_back(0); }, false},
                      SignatureCase{"key_not_a_curve_point",
                                    [](Bytes& key, Bytes&) {
                                      key.assign(32, 0);
                                      key[0] = 2;  // y = 2 has no x on the curve
                                    },
                                    false},
                      SignatureCase{"unsigned", [](Bytes&, Bytes& sig) { sig.clear(); }, false},
                      SignatureCase{"signature_of_63_bytes", [](Bytes&, Bytes& sig) { sig.pop_back(); }, false},
                      SignatureCase{"signature_of_65_bytes", [](Bytes&, Bytes& sig) { sig.push_back(0); }, false},
                      SignatureCase{"flipped_bit_in_r", [](Bytes&, Bytes& sig) { sig[0] ^= 0x01; }, false},
                      SignatureCase{"s_not_reduced", [](Bytes&, Bytes& sig) { add_group_order_to_s(sig); }, false},
                      // Non-strict verification: the identity key with R = identity and S = 0
                      // satisfies the equation for every message.
                      SignatureCase{"small_order_key_accepted",
                                    [](Bytes& key, Bytes& sig) {
                                      key.assign(32, 0);
                                      key[0] = 1;
                                      sig.assign(64, 0);
                                      sig[0] = 1;
                                    },
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A new record has an empty parent_signature, which fails verification against a real key.
TEST(ParentSignature, FreshRecordsAreUnsigned) {
  const auto key = fixed_key(0x33);
  const auto tenant = TenantVelmora::create("r", "n", kAt1700000000);
  const auto child = ChildNodeBlock::create(GenerationLevel::Child, "t", "r", "p", nullptr);
  EXPECT_TRUE(tenant.parent_signature.empty());
  EXPECT_TRUE(child.parent_signature.empty());
  EXPECT_FALSE(tenant.verify_parent_signature(key.public_key()));
  EXPECT_FALSE(child.verify_parent_signature(key.public_key()));
}

}  // namespace
}  // namespace velmora::lineage
