/*
 * Checks how store keys are built: make_key joins a prefix and a suffix with one colon, and
 * block_key appends the index as eight big-endian bytes, so plain byte comparison of keys follows
 * block order. The block count round-trips through exactly eight little-endian bytes, and any
 * other length decodes to no value.
 */
#include "storage/keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::storage {
namespace {

// Turns a key's tail into its raw byte values so that binary parts can be compared as numbers.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StoreKeys, PrefixColonSuffixWithNothingElse) {
  EXPECT_EQ(make_key("accounts", "abc"), "accounts:abc");
  EXPECT_EQ(make_key("metadata", "genesis_hash"), "metadata:genesis_hash");
  EXPECT_EQ(make_key("x", ""), "x:");
}

TEST(StoreKeys, BlockIndexIsBigEndianSoKeysSortByIndex) {
  // 258 is 0x0102, so its last two bytes are 1 and 2; the key is the seven characters of "blocks:"
  // plus eight bytes, fifteen in all.
  const std::string k258 = block_key(258);
  ASSERT_EQ(k258.size(), 15u);
  EXPECT_EQ(k258.substr(0, 7), "blocks:");
  EXPECT_EQ(bytes(k258.substr(7)), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(bytes(block_key(1).substr(7)), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  // Byte order of the keys is chain order, across byte boundaries too.
  EXPECT_LT(block_key(255), block_key(256));
  // 65535 ends 0,255,255 and 65536 ends 1,0,0, so the earlier differing byte decides the order, as
  // big-endian needs.
  EXPECT_LT(block_key(65535), block_key(65536));
  EXPECT_LT(block_key(1), block_key(UINT64_MAX));
}

TEST(StoreKeys, BlockCountIsLittleEndianAndExactlyEightBytes) {
  const auto five = encode_block_count(5);
  EXPECT_EQ(std::vector<std::uint8_t>(five.begin(), five.end()), (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
  const auto big = encode_block_count(0x0102030405060708ULL);
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.end()), (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(decode_block_count(big), 0x0102030405060708ULL);
  EXPECT_EQ(decode_block_count(encode_block_count(UINT64_MAX)), UINT64_MAX);

  const std::vector<std::uint8_t> four{5, 0, 0, 0};
  const std::vector<std::uint8_t> nine(9, 0);
  EXPECT_EQ(decode_block_count(four), std::nullopt);
  EXPECT_EQ(decode_block_count(nine), std::nullopt);
  EXPECT_EQ(decode_block_count(std::span<const std::uint8_t>()), std::nullopt);
}

}  // namespace
}  // namespace velmora::storage
