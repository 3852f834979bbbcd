/*
 * Turns an Ed25519 public key into its libp2p key protobuf and back, and builds peer ids as
 * multihashes of that protobuf. from_public_key puts either the encoded key or its SHA-256 digest
 * behind a varint code and a varint length. from_bytes checks that framing on outside bytes, and
 * parse adds a length cap and the base58 layer in front of it.
 */
#include "network/p2p/peer_id.h"

#include <algorithm>

#include "common/sha256.h"
#include "network/p2p/base58.h"
#include "network/p2p/keys.pb.h"
#include "network/p2p/varint.h"

namespace velmora::p2p {
namespace {

constexpr std::uint64_t kIdentityMultihash = 0x00;
constexpr std::uint64_t kSha256Multihash = 0x12;
// Keys whose protobuf fits in this many bytes are embedded, longer ones hashed.
constexpr std::size_t kMaxInlineKeyLength = 42;
// Longer texts cannot be any peer id we understand; refusing them early keeps
// the quadratic base58 decoder cheap.
constexpr std::size_t kMaxPeerIdText = 128;

}  // namespace

std::vector<std::uint8_t> encode_public_key(const vl::ed25519::PublicKey& key) {
  pb::PublicKey message;
  message.set_type(pb::Ed25519);
  message.set_data(key.data(), key.size());
  const std::string out = message.SerializeAsString();
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

vl::Result<vl::ed25519::PublicKey, P2pError> decode_public_key(std::span<const std::uint8_t> bytes) {
  pb::PublicKey message;
  // ParseFromArray would also refuse a key without its required fields, but
  // reports each one to protobuf's log as well: a peer could fill it at will.
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !message.IsInitialized()) {
    return vl::Err(P2pError{"malformed public key protobuf"});
  }
  if (message.type() != pb::Ed25519) {
    return vl::Err(P2pError{"unsupported public key type " + std::to_string(message.type())});
  }
  vl::ed25519::PublicKey key{};
  // The protobuf only promises some bytes field, so a key of any other length, short or long, is
  // refused before the copy fills the fixed-size array.
  if (message.data().size() != key.size()) return vl::Err(P2pError{"Ed25519 public key must be 32 bytes"});
  std::copy(message.data().begin(), message.data().end(), key.begin());
  return key;
}

PeerId PeerId::from_public_key(const vl::ed25519::PublicKey& key) {
  const auto encoded = encode_public_key(key);
  std::vector<std::uint8_t> bytes;
  // The Ed25519 protobuf is 36 bytes (08 01 12 20 and 32 key bytes), within the 42-byte limit, so
  // such keys always take this branch: 00, then 24 (36 as a one-byte varint), then the 36 bytes,
  // 38 bytes in all.
  if (encoded.size() <= kMaxInlineKeyLength) {
    append_uvarint(bytes, kIdentityMultihash);
    append_uvarint(bytes, encoded.size());
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  } else {
    const auto digest = vl::sha256(encoded);
    append_uvarint(bytes, kSha256Multihash);
    append_uvarint(bytes, digest.size());
    bytes.insert(bytes.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(bytes));
}

vl::Result<PeerId, P2pError> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto code = decode_uvarint(bytes);
  if (code.status != VarintStatus::Ok) return vl::Err(P2pError{"peer id is not a multihash"});
  const auto length = decode_uvarint(bytes.subspan(code.length));
  if (length.status != VarintStatus::Ok) return vl::Err(P2pError{"peer id is not a multihash"});
  const std::size_t header = code.length + length.length;
  // The digest must fill exactly what follows the two varints, so trailing or missing bytes are
  // refused.
  if (bytes.size() - header != length.value) return vl::Err(P2pError{"peer id multihash has the wrong length"});
  if (code.value == kIdentityMultihash) {
    // The same 42-byte cap from_public_key uses, so an identity id names only a key that this code
    // would also have embedded.
    if (length.value > kMaxInlineKeyLength) return vl::Err(P2pError{"peer id embeds an over-long key"});
  } else if (code.value == kSha256Multihash) {
    if (length.value != 32) return vl::Err(P2pError{"peer id SHA-256 digest must be 32 bytes"});
  } else {
    return vl::Err(P2pError{"peer id uses an unsupported multihash"});
  }
  return PeerId(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

vl::Result<PeerId, P2pError> PeerId::parse(std::string_view text) {
  // Empty and over-long texts are refused before base58 decoding, so the quoted text in every
  // later error is at most 128 characters.
  if (text.empty() || text.size() > kMaxPeerIdText)
    return vl::Err(P2pError{"invalid peer id '" + std::string(text) + "'"});
  const auto bytes = base58_decode(text);
  if (!bytes) return vl::Err(P2pError{"invalid peer id '" + std::string(text) + "': not base58"});
  auto id = from_bytes(*bytes);
  if (!id) return vl::Err(P2pError{"invalid peer id '" + std::string(text) + "': " + id.error().message});
  return id;
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

}  // namespace velmora::p2p
