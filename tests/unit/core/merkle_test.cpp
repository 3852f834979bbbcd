/*
 * Pins down compute_merkle_root on hex leaf strings. Small helpers hash raw bytes to hex, and
 * decode and join hex nodes, so an expected root can be rebuilt by hand. The cases cover these
 * rules: a single leaf comes back unchanged even when it is not hex, and no leaves give 64 zero
 * characters. From two leaves on, hex case is ignored, and an odd node at any level is paired with
 * itself.
 */
#include "core/merkle.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/sha256.h"

namespace velmora {
namespace {

std::string h(std::vector<std::uint8_t> bytes) { return vl::hex_encode(vl::sha256(bytes)); }

std::vector<std::uint8_t> raw(std::string_view hex) { return vl::hex_decode(hex).value(); }

// Builds a parent's input: the left node's decoded bytes followed by the right node's, which h
// then hashes.
std::vector<std::uint8_t> join(std::string_view left_hex, std::string_view right_hex) {
  auto out = raw(left_hex);
  const auto right = raw(right_hex);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

TEST(MerkleRoot, WorkedExamples) {
  struct Case {
    std::vector<std::string> leaves;
    std::string root;
  };
  const std::string leaf_a = h({1});
  const std::string leaf_b = h({2});
  // The rows with undecodable pairs, "zz" twice and "abc" with the odd-length "0", expect one and
  // the same root.
  const Case cases[] = {
      {{}, std::string(64, '0')},
      {{"abc"}, "abc"},
      {{"ZZ not hex, returned as it is"}, "ZZ not hex, returned as it is"},
      {{"00", "01"}, "b413f47d13ee2fe6c845b2ee141af81de858df4ec549a58b7970bb96645bc8d2"},
      {{"00", "01", "02"}, "4bb59456b8b5ccd173f8c11fb5ffcaa9ee0fb104db219ce3dcdcf7e8045d4b1b"},
      {{"zz", "zz"}, "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
      {{"abc", "0"}, "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
      // An empty leaf is valid hexadecimal of no bytes.
      {{"", "01"}, h({1})},
      {{leaf_a, leaf_b}, h(join(leaf_a, leaf_b))},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_merkle_root(c.leaves), c.root);
}

TEST(MerkleRoot, CaseOfLeavesDoesNotMatterFromTwoLeaves) {
  const std::string lower = h({7});
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> a{lower, "0a"};
  const std::vector<std::string> b{upper, "0A"};
  EXPECT_EQ(compute_merkle_root(a), compute_merkle_root(b));
  EXPECT_EQ(compute_merkle_root(std::vector<std::string>{upper}), upper);
}

// Five leaves: level one pairs 1 with 2, 3 with 4, and 5 with itself; level two pairs m1's inputs
// n12 and n34, while n55 stands alone and is paired with itself to give m2; the root hashes m1
// followed by m2.
TEST(MerkleRoot, FiveLeavesPairTheOddNodeWithItselfAtEachLevel) {
  const std::vector<std::string> leaves{"01", "02", "03", "04", "05"};
  const std::string n12 = h({1, 2});
  const std::string n34 = h({3, 4});
  const std::string n55 = h({5, 5});
  const std::string m1 = h(join(n12, n34));
  const std::string m2 = h(join(n55, n55));
  EXPECT_EQ(compute_merkle_root(leaves), h(join(m1, m2)));
}

}  // namespace
}  // namespace velmora
