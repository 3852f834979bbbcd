// The byte-level codecs: varints, base58, multistream messages and Yamux headers.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "network/p2p/base58.h"
#include "network/p2p/multistream.h"
#include "network/p2p/varint.h"
#include "network/p2p/yamux_frame.h"
#include "tests/support/hex_bytes.h"

namespace velmora::p2p {
namespace {

using vl::hex_encode;
using vl::test::unhex;

// Each value is encoded and compared with its hex, then decoded back, and the decoded length must
// equal the hex's byte count. For 300, the low seven bits 0x2c get the continuation bit, giving
// 0xac, and 300 >> 7 = 2 follows as 0x02.
TEST(Varint, EncodesAndDecodesBoundaries) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // (1 << 63) - 1 needs nine groups of seven bits: eight 0xff bytes and a final 0x7f.
  const Case cases[] = {{0, "00"},
                        {1, "01"},
                        {127, "7f"},
                        {128, "8001"},
                        {300, "ac02"},
                        {16384, "808001"},
                        {(1ull << 63) - 1, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(encode_uvarint(c.value)), c.hex);
    const auto d = decode_uvarint(unhex(c.hex));
    EXPECT_EQ(d.status, VarintStatus::Ok) << c.hex;
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, std::string(c.hex).size() / 2);
  }
}

TEST(Varint, RefusesMalformedInput) {
  struct Case {
    const char* hex;
    VarintStatus status;
  };
  // 8000 and ff00 end in a zero byte that adds nothing, so a shorter encoding exists. A tenth byte
  // is refused as overflow even where, as with the ...ff01 case, the value would still fit in 64
  // bits. That makes nine bytes the most the decoder takes.
  const Case cases[] = {
      {"", VarintStatus::Incomplete},
      {"80", VarintStatus::Incomplete},
      {"8000", VarintStatus::NotMinimal},
      {"ff00", VarintStatus::NotMinimal},
      {"ffffffffffffffffff", VarintStatus::Overflow},
      {"ffffffffffffffffff01", VarintStatus::Overflow},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_uvarint(unhex(c.hex)).status, c.status) << c.hex;
}

TEST(Base58, RoundTripsWithLeadingZeros) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Each leading zero byte becomes one '1' and decodes back to a zero byte. So 0001 encodes as 12,
  // and the empty input as empty text.
  const Case cases[] = {{"", ""},      {"00", "1"},        {"0000", "11"},
                        {"61", "2g"},  {"626262", "a3gV"}, {"00000000000000000000", "1111111111"},
                        {"0001", "12"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(unhex(c.hex)), c.text);
    const auto decoded = base58_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(hex_encode(*decoded), c.hex);
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // The space in the last case is outside the alphabet as well.
  for (const char* bad : {"0", "O", "I", "l", "abc+", "12D3 KooW"}) EXPECT_FALSE(base58_decode(bad)) << bad;
}

TEST(Multistream, EncodesTheKnownMessages) {
  // Each message is a varint length, then the text and a line feed, and the length counts both.
  // For na, the prefix 03 covers the two letters and the 0a.
  EXPECT_EQ(hex_encode(encode_multistream_message(kMultistreamProtocol)), "132f6d756c746973747265616d2f312e302e300a");
  EXPECT_EQ(hex_encode(encode_multistream_message("/noise")), "072f6e6f6973650a");
  EXPECT_EQ(hex_encode(encode_multistream_message("/yamux/1.0.0")), "0d2f79616d75782f312e302e300a");
  EXPECT_EQ(hex_encode(encode_multistream_message("/meshsub/1.1.0")), "0f2f6d6573687375622f312e312e300a");
  EXPECT_EQ(hex_encode(encode_multistream_message("na")), "036e610a");
}

TEST(Multistream, SplitsPipelinedMessagesAndKeepsTheRest) {
  // Header and protocol in one segment, then the first protocol bytes.
  auto bytes = unhex("132f6d756c746973747265616d2f312e302e300a072f6e6f6973650a");
  // One byte after both messages stands for data of the next protocol, which the decoder must not
  // swallow.
  bytes.push_back(0xaa);
  MultistreamDecoder decoder;
  // Byte by byte, as a slow peer would deliver them.
  std::vector<std::string> messages;
  for (const auto b : bytes) {
    decoder.feed(std::span(&b, 1));
    auto m = decoder.next();
    ASSERT_TRUE(m.ok());
    if (m->has_value() && messages.size() < 2) messages.push_back(**m);
    // The loop stops as soon as the second message is out, right after its line feed, so the 0xaa
    // byte is never fed inside the loop.
    if (messages.size() == 2) break;
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], kMultistreamProtocol);
  EXPECT_EQ(messages[1], "/noise");
  // Once that byte is fed here, take_remaining must hand back exactly that byte, unparsed.
  decoder.feed(std::vector<std::uint8_t>{0xaa});
  EXPECT_EQ(decoder.take_remaining(), std::vector<std::uint8_t>{0xaa});
}

TEST(Multistream, RefusesMalformedMessages) {
  const char* cases[] = {
      "00",                      // empty message
      "036e6158",                // no line feed at the end
      "8108",                    // 1025 bytes announced
      "8000",                    // non-minimal length
      "ffffffffffffffffffff01",  // varint overflow
  };
  // Only the given bytes are fed. A too-long announcement, a non-minimal length or an overflow
  // must fail at once rather than wait for a body.
  for (const char* c : cases) {
    MultistreamDecoder decoder;
    decoder.feed(unhex(c));
    EXPECT_FALSE(decoder.next().ok()) << c;
  }
}

TEST(YamuxFrame, EncodesTheKnownFrames) {
  using namespace yamux;
  struct Case {
    FrameHeader header;
    const char* hex;
  };
  // Flags are kSyn 1 and kAck 2, so kFin | kAck giving 0006 makes kFin 4. Stream id and length are
  // written big-endian, as 01020304 shows.
  const Case cases[] = {
      {{FrameType::WindowUpdate, kSyn, 1, 0}, "000100010000000100000000"},
      {{FrameType::Ping, kSyn, 0, 0}, "000200010000000000000000"},
      {{FrameType::Ping, kAck, 0, 0}, "000200020000000000000000"},
      {{FrameType::GoAway, 0, 0, 0}, "000300000000000000000000"},
      {{FrameType::Data, kFin | kAck, 0x01020304, 0xa0b0c0d0}, "0000000601020304a0b0c0d0"},
  };
  for (const auto& c : cases) {
    const auto bytes = encode_header(c.header);
    EXPECT_EQ(hex_encode(bytes), std::string(c.hex));
    const auto back = decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.header);
  }
}

TEST(YamuxFrame, RefusesUnknownVersionAndType) {
  // The first header has version byte 01; the second has type 04, one past GoAway.
  for (const char* bad : {"010000000000000000000000", "000400000000000000000000"}) {
    const auto bytes = unhex(bad);
    EXPECT_FALSE(yamux::decode_header(std::span<const std::uint8_t, yamux::kHeaderSize>(bytes.data(), 12)).ok());
  }
}

}  // namespace
}  // namespace velmora::p2p
