/*
 * Tests PoAConsensus's validator set and its seal check. Keys are kept sorted by byte and listed
 * once, and a slot's proposer rotates over active keys only. verify_seal reports one fixed message
 * for each failure, in a set order. Helpers build sets of active validators with stake 100 and
 * turn a seal result into its message or "<valid>".
 */
#include "consensus/authority.h"

#include <gtest/gtest.h>

#include "consensus/ed25519_point.h"
#include "tests/support/ledger_fixtures.h"

namespace velmora::consensus {
namespace {

using vl::test::fixed_key;
using vl::test::sealed_block;

constexpr std::string_view kNotProposer = "Block was not proposed by the expected validator for this slot";

ValidatorInfo validator(std::string key, bool active = true) { return ValidatorInfo{100, std::move(key), active}; }

// Each key goes in through add_validator, so the order given here must not matter to the result.
PoAConsensus set_of(std::initializer_list<std::string> keys) {
  PoAConsensus set;
  for (const auto& k : keys) set.add_validator(validator(k));
  return set;
}

// Maps success to "<valid>" so that valid and failing cases compare in one EXPECT_EQ.
std::string seal_error(const PoAConsensus& set, const Block& block) {
  auto sealed = set.verify_seal(block);
  return sealed.ok() ? std::string("<valid>") : std::string(seal_error_text(sealed.error()));
}

TEST(ValidatorSet, KeepsKeysSortedAndListedOnce) {
  PoAConsensus set = set_of({"bb", "aa", "ab"});
  EXPECT_EQ(set.validators(), (std::vector<std::string>{"aa", "ab", "bb"}));

  // Adding a listed key again replaces its info, stake 7 here, without a second list entry.
  set.add_validator(ValidatorInfo{7, "ab", true});
  EXPECT_EQ(set.validators(), (std::vector<std::string>{"aa", "ab", "bb"}));
  EXPECT_EQ(set.validator_info().at("ab").stake, 7u);

  // A prefix sorts first; upper case sorts before lower case by byte value.
  PoAConsensus bytes = set_of({"ab", "a", "B"});
  EXPECT_EQ(bytes.validators(), (std::vector<std::string>{"B", "a", "ab"}));
}

TEST(ValidatorSet, ProposerRotatesOverActiveValidatorsOnly) {
  PoAConsensus set = set_of({"C", "A"});
  set.add_validator(validator("B", false));
  const struct {
    std::uint64_t index;
    std::string_view expected;
  } slots[] = {{0, "A"}, {1, "C"}, {2, "A"}, {3, "C"}, {UINT64_MAX, "C"}};
  for (const auto& s : slots) {
    // Each slot checks all three candidates, so only the expected one is accepted and the inactive
    // B is refused at every index.
    for (std::string_view candidate : {"A", "B", "C"}) {
      EXPECT_EQ(set.is_valid_proposer(candidate, s.index), candidate == s.expected)
          << "index " << s.index << " candidate " << candidate;
    }
  }
  // Deactivating a listed key takes it out of the rotation but not the list.
  set.add_validator(validator("A", false));
  EXPECT_EQ(set.validators().size(), 3u);
  EXPECT_TRUE(set.is_valid_proposer("C", 0));
  EXPECT_TRUE(set.is_valid_proposer("C", 1));
}

TEST(ValidatorSet, ComparisonIsExactText) {
  const auto key = fixed_key();
  const std::string lower = vl::hex_encode(key.public_key());
  std::string upper = lower;
  // Same key bytes in upper-case hex: a differently written key is refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PoAConsensus set = set_of({lower});
  EXPECT_TRUE(set.is_valid_proposer(lower, 9));
  EXPECT_FALSE(set.is_valid_proposer(upper, 9));
  EXPECT_FALSE(set.is_valid_proposer(" " + lower, 9));
}

TEST(SealCheck, AcceptsTheExpectedValidatorsSealOverTheClaimedHash) {
  const auto key = fixed_key();
  const PoAConsensus set = set_of({vl::hex_encode(key.public_key())});
  Block block = sealed_block(key, 3);
  EXPECT_EQ(seal_error(set, block), "<valid>");

  // The hash is not recomputed: changing the covered fields keeps the seal valid.
  block.nonce = 99;
  block.state_root = "anything";
  EXPECT_EQ(seal_error(set, block), "<valid>");

  // The message is exactly the decoded hash bytes, whatever their number.
  block.hash = "0102";
  block.signature = vl::test::sign_hash_text(key, block.hash);
  EXPECT_EQ(seal_error(set, block), "<valid>");
}

TEST(SealCheck, EachFailureHasItsMessageInCheckOrder) {
  const auto key = fixed_key();
  const auto other = fixed_key(9);
  const std::string key_hex = vl::hex_encode(key.public_key());
  const PoAConsensus set = set_of({key_hex});
  const Block good = sealed_block(key, 1);

  struct Case {
    std::string name;
    std::function<void(Block&)> change;
    std::string message;
  };
  // The failing cases show the order of checks. The proposer check comes first, even before a
  // missing seal. Then the seal must be present, then exactly 64 bytes, then the hash must decode
  // as hex, then the signature must verify.
  const std::vector<Case> cases = {
      {"other validator", [&](Block& b) { b = sealed_block(other, 1); }, std::string(kNotProposer)},
      {"other validator without seal",
       [&](Block& b) {
         b = sealed_block(other, 1);
         b.signature.reset();
       },
       std::string(kNotProposer)},
      {"no signature", [](Block& b) { b.signature.reset(); }, "Block has no signature seal"},
      {"63-byte signature", [](Block& b) { b.signature->pop_back(); }, "Invalid signature format"},
      {"65-byte signature", [](Block& b) { b.signature->push_back(0); }, "Invalid signature format"},
      {"empty signature", [](Block& b) { b.signature->clear(); }, "Invalid signature format"},
      {"hash not hex", [](Block& b) { b.hash = "zz"; }, "Invalid block hash hex"},
      {"hash of odd length", [](Block& b) { b.hash = "abc"; }, "Invalid block hash hex"},
      {"hash changed", [](Block& b) { b.hash[0] = b.hash[0] == 'a' ? 'b' : 'a'; },
       "Block seal signature verification failed"},
      {"signature flipped", [](Block& b) { (*b.signature)[10] ^= 1; }, "Block seal signature verification failed"},
  };
  for (const Case& c : cases) {
    Block block = good;
    c.change(block);
    EXPECT_EQ(seal_error(set, block), c.message) << c.name;
  }
}

TEST(SealCheck, UnusableKeysListedInTheSetFailAfterTheProposerCheck) {
  // y = 2 has no x on the curve: 64 hex characters that are no public key.
  const std::string not_point = "02" + std::string(62, '0');
  ASSERT_FALSE(is_edwards_point(vl::hex_decode(not_point).value()));
  const struct {
    std::string key;
    std::string message;
  } cases[] = {
      {"abc", "Invalid validator public key hex"},
      {"zz", "Invalid validator public key hex"},
      {std::string(62, 'a'), "Failed to parse validator public key"},
      {std::string(66, 'a'), "Failed to parse validator public key"},
      {not_point, "Failed to parse validator public key"},
  };
  const Block sealed = sealed_block(fixed_key(), 0);
  for (const auto& c : cases) {
    // The set lists only the bad key and the block names it, so the proposer check passes and the
    // key itself is reached.
    const PoAConsensus set = set_of({c.key});
    Block block = sealed;
    block.validator = c.key;
    EXPECT_EQ(seal_error(set, block), c.message) << c.key;
    // Without a signature the missing seal is reported first.
    block.signature.reset();
    EXPECT_EQ(seal_error(set, block), "Block has no signature seal") << c.key;
  }
}

// Without an active key no proposer can match, so a correctly signed block still fails the first
// check.
TEST(SealCheck, EmptyOrInactiveSetRejectsEveryBlockAsWrongProposer) {
  const auto key = fixed_key();
  const Block block = sealed_block(key, 0);
  PoAConsensus empty;
  EXPECT_EQ(seal_error(empty, block), kNotProposer);
  PoAConsensus inactive;
  inactive.add_validator(validator(vl::hex_encode(key.public_key()), false));
  EXPECT_EQ(seal_error(inactive, block), kNotProposer);
}

}  // namespace
}  // namespace velmora::consensus
