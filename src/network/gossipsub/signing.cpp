/*
 * Builds and checks Ed25519-signed gossip messages. sign_message fills author, data, big-endian
 * sequence number and topic, signs the bytes signing_input derives from those four fields, then
 * attaches the signature and encoded public key. check_signature rebuilds the same input from a
 * received message and verifies it against the key it carries or the key embedded in the author's
 * id, returning the author and numeric sequence number.
 */
#include "network/gossipsub/signing.h"

#include <algorithm>

#include "common/bytes.h"

namespace velmora::p2p::gossipsub {
namespace {

// Copies raw bytes into a std::string unchanged, since protobuf bytes fields are held as strings.
std::string to_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string_view to_string(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::MissingAuthor: return "message has no author";
    case SignatureFault::BadAuthor: return "message author is not a usable peer id";
    case SignatureFault::BadSequenceNumber: return "message sequence number is not 8 bytes";
    case SignatureFault::MissingSignature: return "message has no signature";
    case SignatureFault::BadKey: return "message key is not an Ed25519 key";
    case SignatureFault::KeyMismatch: return "message key is not the author's";
    case SignatureFault::BadSignature: return "message signature does not verify";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray integer.
  return "message is not valid";
}

std::vector<std::uint8_t> signing_input(const gpb::Message& message) {
  // Presence matters, not only values: an empty data field present is
  // encoded, an absent one is not, exactly as the author's encoder did.
  gpb::Message signed_part;
  if (message.has_from()) signed_part.set_from(message.from());
  if (message.has_data()) signed_part.set_data(message.data());
  if (message.has_seqno()) signed_part.set_seqno(message.seqno());
  if (message.has_topic()) signed_part.set_topic(message.topic());
  std::string body;
  // Signature and key are left out of the copy, so the signature never has to cover itself.
  signed_part.SerializeToString(&body);
  // Sized up front: growing a vector by insert trips a false -Warray-bounds in g++ 12 at -O2.
  std::vector<std::uint8_t> out(kSignaturePrefix.size() + body.size());
  const auto rest = std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), out.begin());
  std::copy(body.begin(), body.end(), rest);
  return out;
}

gpb::Message sign_message(const vl::ed25519::SigningKey& key, const std::string& topic,
                          const std::vector<std::uint8_t>& data, std::uint64_t sequence_number) {
  gpb::Message message;
  message.set_from(to_text(PeerId::from_public_key(key.public_key()).bytes()));
  message.set_data(to_text(data));
  std::string seqno(8, '\0');
  // Most significant byte first: sequence number 1 becomes seven zero bytes, then 0x01.
  for (int i = 0; i < 8; ++i) seqno[i] = static_cast<char>(sequence_number >> (8 * (7 - i)));
  message.set_seqno(seqno);
  message.set_topic(topic);
  const auto signature = key.sign(signing_input(message));
  message.set_signature(std::string(signature.begin(), signature.end()));
  message.set_key(to_text(encode_public_key(key.public_key())));
  return message;
}

vl::Result<Author, SignatureFault> check_signature(const gpb::Message& message) {
  // The checks run from cheapest to dearest, so a malformed message fails before any key decoding
  // or signature verification.
  if (!message.has_from() || message.from().empty()) return vl::Err(SignatureFault::MissingAuthor);
  auto author = PeerId::from_bytes(vl::byte_span(message.from()));
  if (!author) return vl::Err(SignatureFault::BadAuthor);
  if (!message.has_seqno() || message.seqno().size() != 8) return vl::Err(SignatureFault::BadSequenceNumber);
  if (!message.has_signature()) return vl::Err(SignatureFault::MissingSignature);

  vl::ed25519::PublicKey key{};
  if (message.has_key()) {
    auto given = decode_public_key(vl::byte_span(message.key()));
    if (!given) return vl::Err(SignatureFault::BadKey);
    // A supplied key is accepted only if the peer id derived from it equals the author.
    if (PeerId::from_public_key(*given) != *author) return vl::Err(SignatureFault::KeyMismatch);
    key = *given;
  } else {
    // Without `key` the author's id must embed it (identity multihash).
    const auto& id = author->bytes();
    // The author must start with the identity multihash code 0x00; its two header bytes are
    // skipped to reach the key protobuf.
    if (id.size() < 2 || id[0] != 0x00) return vl::Err(SignatureFault::BadAuthor);
    auto embedded = decode_public_key(std::span(id).subspan(2));
    if (!embedded) return vl::Err(SignatureFault::BadAuthor);
    key = *embedded;
  }
  // Ed25519 signatures are exactly 64 bytes, and any other length fails before the copy into the
  // fixed array.
  if (message.signature().size() != 64) return vl::Err(SignatureFault::BadSignature);
  vl::ed25519::Signature signature{};
  std::copy(message.signature().begin(), message.signature().end(), signature.begin());
  if (!vl::ed25519::verify(key, signing_input(message), signature)) return vl::Err(SignatureFault::BadSignature);

  std::uint64_t seqno = 0;
  // Reads the 8 bytes back big-endian, the inverse of the encoding in sign_message.
  for (const char c : message.seqno()) seqno = (seqno << 8) | static_cast<std::uint8_t>(c);
  return Author{std::move(*author), seqno};
}

}  // namespace velmora::p2p::gossipsub
