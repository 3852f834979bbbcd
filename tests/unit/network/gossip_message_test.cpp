// Message ids, signatures and RPC framing of the gossip layer, against the
// bytes a js-libp2p peer produces for the same inputs.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "network/gossipsub/message_id.h"
#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "tests/support/hex_bytes.h"

namespace velmora::p2p::gossipsub {
namespace {

using vl::test::bytes_of;
// Local helper returning the decoded bytes, for hex known to be well formed.
std::vector<std::uint8_t> unhex(std::string_view s) { return vl::hex_decode(s).value(); }
// Bytes as a string, the form the protobuf string setters take.
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Seed bytes run first, first + 1, and so on, so seed_key(0) and seed_key(100) give two distinct
// fixed keys.
vl::ed25519::SigningKey seed_key(std::uint8_t first) {
  vl::ed25519::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return vl::ed25519::SigningKey::from_seed(seed);
}

TEST(GossipMessageId, KnownVectorsAndDataAlone) {
  // Ids are decimal digit strings derived from the data alone; the author and sequence number play
  // no part.
  EXPECT_EQ(gossip_message_id(bytes_of("abc")), "5378393838603134665");
  // The length is hashed first, so a prefix differs, and the empty data has an id.
  const auto empty = gossip_message_id({});
  EXPECT_FALSE(empty.empty());
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_NE(gossip_message_id(bytes_of("ab")), gossip_message_id(bytes_of("abc")));
  // Eight bytes and more take the whole-word path of the hash.
  EXPECT_NE(gossip_message_id(bytes_of("abcdefgh")), gossip_message_id(bytes_of("abcdefgi")));
  // Equal input gives equal ids, and a change in the twentieth byte still changes the id.
  EXPECT_EQ(gossip_message_id(bytes_of("0123456789abcdef0123")), gossip_message_id(bytes_of("0123456789abcdef0123")));
  EXPECT_NE(gossip_message_id(bytes_of("0123456789abcdef0123")), gossip_message_id(bytes_of("0123456789abcdef0124")));
}

TEST(GossipMessageId, NumberOnlyForTheFormOurIdsHave) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> number;
  };
  // Only the canonical decimal form maps to a number. That means digits only, no sign or space,
  // and no leading zero except for 0 itself. The value must be at most UINT64_MAX, and
  // 18446744073709551616 is one past it.
  const Case cases[] = {
      {"0", 0},
      {"5378393838603134665", 5378393838603134665ULL},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"0123", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(message_id_number(c.id), c.number);
  }
  // The id computed for abc parses back to the number it prints.
  EXPECT_EQ(message_id_number(gossip_message_id(bytes_of("abc"))), 5378393838603134665ULL);
}

TEST(GossipSigning, SignedMessageAndFrameMatchTheReferencePeer) {
  const auto key = seed_key(0);
  // Uses the key from seed 0, topic test, data hello and sequence number 1. The serialized message
  // must match the reference bytes exactly, signature included, which is possible because Ed25519
  // signatures are deterministic.
  const auto message = sign_message(key, "test", bytes_of("hello"), 1);
  EXPECT_EQ(vl::hex_encode(bytes_of(message.SerializeAsString())),
            "0a2600240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8120568656c6c6f1a08000000"
            "0000000001220474657374"
            "2a4025798bac7502ea4535890726aea496f45b4511b37f6ad61a6c6497c96c6bc5ead341e436f1cb60662afddeaf96ca4df08f1f9"
            "0a5277962c9b900f5f345970b0932240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  gpb::RPC rpc;
  *rpc.add_publish() = message;
  // Only the first four bytes of the frame are compared: the length prefix and the start of the
  // RPC.
  EXPECT_EQ(vl::hex_encode(encode_rpc_frame(rpc)).substr(0, 8), "aa0112a7");
  // check_signature returns the author's peer id and the sequence number read from the message.
  const auto author = check_signature(message);
  ASSERT_TRUE(author.ok());
  EXPECT_EQ(author->peer.to_base58(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  EXPECT_EQ(author->sequence_number, 1u);
}

TEST(GossipSigning, StrictChecksTable) {
  const auto key = seed_key(0);
  const auto other = seed_key(100);
  // Every case copies this message and changes one thing, so the expected fault is the one that
  // change alone triggers.
  const auto good = sign_message(key, "test", bytes_of("hello"), 7);
  struct Case {
    const char* name;
    std::function<void(gpb::Message&)> change;
    std::optional<SignatureFault> fault;  // nullopt: accepted
  };
  // A sequence number must be exactly 8 bytes: 7 and 9 are refused as BadSequenceNumber. 8 zero
  // bytes pass that check and fail only the signature.
  const std::vector<Case> cases = {
      {"as signed", [](gpb::Message&) {}, std::nullopt},
      {"without key: the author id embeds it", [](gpb::Message& m) { m.clear_key(); }, std::nullopt},
      {"no author", [](gpb::Message& m) { m.clear_from(); }, SignatureFault::MissingAuthor},
      {"author not a peer id", [](gpb::Message& m) { m.set_from("xyz"); }, SignatureFault::BadAuthor},
      {"no sequence number", [](gpb::Message& m) { m.clear_seqno(); }, SignatureFault::BadSequenceNumber},
      {"7-byte sequence number", [](gpb::Message& m) { m.set_seqno(std::string(7, '\1')); },
       SignatureFault::BadSequenceNumber},
      {"9-byte sequence number", [](gpb::Message& m) { m.set_seqno(std::string(9, '\1')); },
       SignatureFault::BadSequenceNumber},
      {"no signature (unsigned message)", [](gpb::Message& m) { m.clear_signature(); },
       SignatureFault::MissingSignature},
      {"key not a key",
       [](gpb::Message& m) {
         // Bytes that do not parse as a public key.
         m.set_key(
             "\x08\x01\x12\x03"
             "abc");
       },
       SignatureFault::BadKey},
      {"key of someone else", [&](gpb::Message& m) { m.set_key(text_of(encode_public_key(other.public_key()))); },
       SignatureFault::KeyMismatch},
      {"data changed", [](gpb::Message& m) { m.set_data("hellO"); }, SignatureFault::BadSignature},
      {"topic changed", [](gpb::Message& m) { m.set_topic("tesT"); }, SignatureFault::BadSignature},
      {"sequence number changed", [](gpb::Message& m) { m.set_seqno(std::string(8, '\0')); },
       SignatureFault::BadSignature},
      {"signature truncated", [](gpb::Message& m) { m.set_signature(m.signature().substr(0, 63)); },
       SignatureFault::BadSignature},
      {"signature flipped", [](gpb::Message& m) { m.mutable_signature()->at(5) ^= 1; }, SignatureFault::BadSignature},
      {"empty data field made absent", [](gpb::Message& m) { m.clear_data(); }, SignatureFault::BadSignature},
      {"signed by someone else under our name",
       [&](gpb::Message& m) {
         // A valid signature by the other key over the same fields, put under our author, fails as
         // BadSignature rather than KeyMismatch, because from and key are still ours.
         const auto forged = sign_message(other, "test", bytes_of("hello"), 7);
         m.set_signature(forged.signature());
       },
       SignatureFault::BadSignature},
  };
  for (const auto& c : cases) {
    auto message = good;
    c.change(message);
    const auto result = check_signature(message);
    if (!c.fault) {
      // to_string names the fault, so a failing case shows which check fired.
      EXPECT_TRUE(result.ok()) << c.name << ": " << to_string(result.error());
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.fault) << c.name << ": " << to_string(result.error());
    }
  }
}

TEST(GossipFraming, OversizedFramesAreSkippedAndTheNextIsRead) {
  gpb::RPC small;
  small.add_subscriptions()->set_topic_id("t");
  const auto good = encode_rpc_frame(small);
  gpb::RPC big;
  big.add_publish()->set_data(std::string(100, 'x'));
  const auto oversized = encode_rpc_frame(big);

  struct Case {
    const char* name;
    std::size_t chunk;  // bytes fed at a time
  };
  // Feeding the input whole, byte by byte and in sevens checks that the skip and a partly read
  // length survive every split of the input.
  for (const Case c : {Case{"whole", 1000}, Case{"byte by byte", 1}, Case{"in sevens", 7}}) {
    // Frames over 64 bytes are skipped: the 100-byte payload makes big oversized while small fits.
    RpcFrameReader reader(64);
    std::vector<std::uint8_t> wire = oversized;
    wire.insert(wire.end(), good.begin(), good.end());
    std::vector<FrameEvent> seen;
    std::vector<std::uint8_t> last;
    for (std::size_t i = 0; i < wire.size(); i += c.chunk) {
      reader.feed(std::span(wire).subspan(i, std::min(c.chunk, wire.size() - i)));
      // Drains every complete item after each feed; an empty optional means more bytes are needed.
      for (;;) {
        auto item = reader.next();
        ASSERT_TRUE(item.ok()) << c.name;
        if (!item->has_value()) break;
        seen.push_back((*item)->event);
        if ((*item)->event == FrameEvent::Frame) last = (*item)->frame;
      }
    }
    // Exactly one Skipped then one Frame, whatever the chunking, and the frame read is the small
    // RPC.
    EXPECT_EQ(seen, (std::vector<FrameEvent>{FrameEvent::Skipped, FrameEvent::Frame})) << c.name;
    ASSERT_TRUE(decode_rpc(last).ok()) << c.name;
    EXPECT_EQ(decode_rpc(last)->subscriptions(0).topic_id(), "t") << c.name;
  }
}

TEST(GossipFraming, BrokenLengthEndsTheStreamAndJunkIsNoRpc) {
  RpcFrameReader reader(64);
  // Ten bytes, all with the continuation bit set, are no valid length, so the reader fails instead
  // of waiting for more.
  const std::vector<std::uint8_t> ten_byte_varint(10, 0xff);
  reader.feed(ten_byte_varint);
  EXPECT_FALSE(reader.next().ok());
  // Four 0xff bytes do not parse as an RPC, while zero bytes decode as an RPC with no fields.
  EXPECT_FALSE(decode_rpc(unhex("ffffffff")).ok());
  EXPECT_TRUE(decode_rpc({}).ok());  // an empty RPC is an RPC
}

}  // namespace
}  // namespace velmora::p2p::gossipsub
