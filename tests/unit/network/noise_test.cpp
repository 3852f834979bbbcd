/*
 * Exercises the Noise handshake: encoding and verifying the signed handshake payload for fixed
 * keys, including an added muxer extension and protobuf's report being routed to the log. It also
 * runs a full three-message exchange between two fresh identities, then sends sealed frames both
 * ways after split. Finally it checks the refusal of tampered, out-of-turn and replayed input, and
 * how the frame decoder buffers partial data.
 */
#include "network/p2p/noise.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "network/p2p/noise_payload.pb.h"
#include "network/p2p/protobuf_log.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/stdout_capture.h"

namespace velmora::p2p::noise {
namespace {

using vl::hex_encode;
using vl::test::unhex;
using vl::test::unhex_array;

// The seed and static key are fixed so the encoded payload is deterministic and can be compared
// byte for byte.
const auto kIdentity = vl::ed25519::SigningKey::from_seed(
    unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
const vl::x25519::PublicKey kStatic =
    unhex_array<32>("a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209");

// Verifying the encoded payload against the same static key returns the PeerId of the identity
// key.
TEST(NoisePayload, MatchesTheJsVector) {
  const auto payload = encode_handshake_payload(kIdentity, kStatic);
  EXPECT_EQ(hex_encode(payload),
            "0a240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b81240"
            "c8cdeeb644bfd4a2b8a9ffba95fee0a2a67d4fea0ba6c591bd3a663846f1f14663efff635cd5eb8896d9725d37ff89dea1"
            "dac6576a8e9fbdd28f78fa0e9b8a0c");
  const auto peer = verify_handshake_payload(payload, kStatic);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->to_base58(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
}

TEST(NoisePayload, AcceptsTheMuxerExtensionJsSends) {
  // The 104-byte encoding is parsed back into the protobuf message so an extension can be added
  // and the message re-serialized.
  pb::NoiseHandshakePayload message;
  message.ParseFromString(
      std::string(reinterpret_cast<const char*>(encode_handshake_payload(kIdentity, kStatic).data()), 104));
  message.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
  // Verification still succeeds on the re-serialized bytes, so a payload carrying a stream muxer
  // name is accepted.
  const std::string bytes = message.SerializeAsString();
  EXPECT_TRUE(
      verify_handshake_payload(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), kStatic)
          .ok());
}

TEST(NoisePayload, RefusesASignatureOverAnotherStaticKey) {
  const auto payload = encode_handshake_payload(kIdentity, kStatic);
  // Flipping one bit of the static key, then one bit of the signature's last byte, each breaks
  // verification; the third input is too short to be a full payload.
  auto other = kStatic;
  other[0] ^= 1;
  EXPECT_FALSE(verify_handshake_payload(payload, other).ok());
  auto bad_sig = payload;
  bad_sig.back() ^= 1;
  EXPECT_FALSE(verify_handshake_payload(bad_sig, kStatic).ok());
  EXPECT_FALSE(verify_handshake_payload(unhex("0a03080112"), kStatic).ok());
}

// A muxer name that is not UTF-8 makes protobuf refuse the payload and report
// it; a peer can send one in every handshake, so the report goes to the log.
TEST(NoisePayload, RefusesAMuxerNameThatIsNotUtf8WithoutWritingToStandardError) {
  // The network target is logged at debug so protobuf's report, written at DEBUG, shows up in the
  // captured output.
  vl::test::init_plain_logging("velmora::network=debug");
  // Once routed, protobuf reports go into the log instead of stderr, which the test expects to
  // stay empty.
  route_protobuf_log();
  auto payload = encode_handshake_payload(kIdentity, kStatic);
  for (const std::uint8_t b : unhex("22031201ff")) payload.push_back(b);  // extensions { stream_muxers: "\xff" }
  // Log lines are taken from stdout while stderr is captured separately, so each stream can be
  // checked on its own.
  vl::test::StdoutCapture log;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(verify_handshake_payload(payload, kStatic).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string lines = log.take();
  EXPECT_NE(lines.find("DEBUG velmora::network::protobuf"), std::string::npos) << lines;
  EXPECT_NE(lines.find("stream_muxers' contains invalid UTF-8"), std::string::npos) << lines;
}

// Each test gets newly generated identities and static keys for both sides.
struct HandshakePair : ::testing::Test {
  vl::ed25519::SigningKey alice_id = vl::ed25519::SigningKey::generate();
  vl::ed25519::SigningKey bob_id = vl::ed25519::SigningKey::generate();
  Handshake initiator{Handshake::Role::Initiator, alice_id, vl::x25519::generate()};
  Handshake responder{Handshake::Role::Responder, bob_id, vl::x25519::generate()};
};

TEST_F(HandshakePair, CompletesAndBothSidesLearnTheOtherPeer) {
  const auto m1 = initiator.write_message();
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->size(), 32u);  // e, empty payload
  ASSERT_TRUE(responder.read_message(*m1).ok());
  const auto m2 = responder.write_message();
  ASSERT_TRUE(m2.ok());
  // The responder's message carries a 32-byte ephemeral key, the static key encrypted to 48 bytes
  // with its 16-byte tag, and the 104-byte payload plus its 16-byte tag.
  EXPECT_EQ(m2->size(), 32u + 48u + 104u + 16u);
  ASSERT_TRUE(initiator.read_message(*m2).ok());
  const auto m3 = initiator.write_message();
  ASSERT_TRUE(m3.ok());
  ASSERT_TRUE(responder.read_message(*m3).ok());
  // Both sides complete only after the third message, and each learns the other's PeerId from the
  // payload it verified.
  ASSERT_TRUE(initiator.complete() && responder.complete());
  EXPECT_EQ(initiator.remote_peer(), PeerId::from_public_key(bob_id.public_key()));
  EXPECT_EQ(responder.remote_peer(), PeerId::from_public_key(alice_id.public_key()));

  // split yields the send and receive cipher states for transport.
  auto a = initiator.split();
  auto b = responder.split();
  // Large enough to need three frames, and both directions.
  std::vector<std::uint8_t> big(2 * kMaxPlaintext + 10);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(seal_frames(from->send, big, wire).ok());
    FrameDecoder decoder;
    decoder.feed(wire);
    std::vector<std::uint8_t> received;
    int frames = 0;
    while (auto frame = decoder.next()) {
      EXPECT_LE(frame->size(), kMaxFrame);
      // Frames are decrypted with empty associated data, in the order they arrive, and the
      // plaintexts are appended to rebuild the input.
      auto plain = to->receive.decrypt({}, *frame);
      ASSERT_TRUE(plain.ok());
      received.insert(received.end(), plain->begin(), plain->end());
      ++frames;
    }
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(received, big);
  }
}

TEST_F(HandshakePair, TamperedOrReplayedMessagesFail) {
  const auto m1 = initiator.write_message().value();
  ASSERT_TRUE(responder.read_message(m1).ok());
  auto m2 = responder.write_message().value();
  auto tampered = m2;
  tampered[40] ^= 1;  // inside the encrypted static key
  EXPECT_FALSE(initiator.read_message(tampered).ok());
  // Out of turn: the responder cannot read again before writing.
  EXPECT_FALSE(responder.read_message(m1).ok());
  // Writing fails too, because the responder is not at that step of the handshake.
  EXPECT_FALSE(responder.write_message().ok());
}

TEST(NoiseTransport, ReplayedFrameFailsAuthentication) {
  Handshake i{Handshake::Role::Initiator, kIdentity, vl::x25519::generate()};
  Handshake r{Handshake::Role::Responder, kIdentity, vl::x25519::generate()};
  // Both sides share one identity here; the handshake still completes.
  ASSERT_TRUE(r.read_message(i.write_message().value()).ok());
  ASSERT_TRUE(i.read_message(r.write_message().value()).ok());
  ASSERT_TRUE(r.read_message(i.write_message().value()).ok());
  auto a = i.split();
  auto b = r.split();
  const auto sealed = a.send.encrypt({}, std::vector<std::uint8_t>{1, 2, 3}).value();
  ASSERT_TRUE(b.receive.decrypt({}, sealed).ok());
  // The second decrypt of the same frame fails because the receiving side's nonce has already
  // moved past it.
  EXPECT_FALSE(b.receive.decrypt({}, sealed).ok());
}

TEST(NoiseFrameDecoder, WaitsForWholeFramesAcrossFeeds) {
  FrameDecoder decoder;
  // Each frame starts with a two-byte big-endian length; here 0003 announces three bytes but only
  // one has arrived, so no frame is returned.
  decoder.feed(unhex("0003aa"));
  EXPECT_FALSE(decoder.next().has_value());
  decoder.feed(unhex("bbcc0000"));
  EXPECT_EQ(decoder.next(), unhex("aabbcc"));
  // The trailing 0000 is a zero-length frame and is returned as an empty vector, not as no frame.
  EXPECT_EQ(decoder.next(), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decoder.next().has_value());
}

}  // namespace
}  // namespace velmora::p2p::noise
