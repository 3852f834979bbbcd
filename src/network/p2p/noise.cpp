/*
 * Implements the three-message Noise XX handshake (-> e; <- e, ee, s, es; -> s, se) using X25519,
 * ChaCha20-Poly1305 and SHA-256, together with a protobuf payload that signs the Noise static key
 * with an ed25519 identity key. Handshake keeps the chaining key ck_, the transcript hash h_ and
 * one CipherState; write_message and read_message must alternate according to step_, with the
 * initiator writing on even steps. Once the handshake is complete, split derives one
 * TransportCiphers pair for each direction. append_frame, seal_frames and FrameDecoder then carry
 * the encrypted traffic as frames, each prefixed with a two-byte length.
 */
#include "network/p2p/noise.h"

#include <algorithm>
#include <limits>

#include "common/hmac_sha256.h"
#include "common/sha256.h"
#include "network/p2p/noise_payload.pb.h"

namespace velmora::p2p::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The identity key signs the prefix followed by the 32-byte X25519 static key, which ties the
// peer's identity to this Noise key.
Bytes signature_input(const vl::x25519::PublicKey& static_key) {
  // Sized up front: growing a vector by insert trips a false -Warray-bounds in g++ 12 at -O2.
  Bytes input(kStaticKeySignaturePrefix.size() + static_key.size());
  const auto rest = std::copy(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end(), input.begin());
  std::copy(static_key.begin(), static_key.end(), rest);
  return input;
}

vl::chacha20poly1305::Nonce nonce_bytes(std::uint64_t n) {
  vl::chacha20poly1305::Nonce nonce{};
  // The nonce is 12 bytes: four zero bytes, then the counter little-endian. For n = 1, byte 4 is 1
  // and every other byte is 0.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// Noise's HKDF: two or three outputs chained from one HMAC key.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> hkdf2(std::span<const std::uint8_t> chaining_key,
                                                                            std::span<const std::uint8_t> ikm) {
  // The first output is HMAC(temp, 0x01) and the second is HMAC(temp, out1 followed by 0x02), both
  // under temp = HMAC(chaining_key, ikm).
  const auto temp = vl::hmac_sha256(chaining_key, ikm);
  const std::uint8_t one = 1;
  const auto out1 = vl::hmac_sha256(temp, std::span(&one, 1));
  Bytes in2(out1.begin(), out1.end());
  in2.push_back(2);
  const auto out2 = vl::hmac_sha256(temp, in2);
  return {out1, out2};
}

}  // namespace

std::vector<std::uint8_t> encode_handshake_payload(const vl::ed25519::SigningKey& identity,
                                                   const vl::x25519::PublicKey& static_key) {
  const auto key = encode_public_key(identity.public_key());
  const auto sig = identity.sign(signature_input(static_key));
  pb::NoiseHandshakePayload payload;
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(sig.data(), sig.size());
  const std::string out = payload.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

vl::Result<PeerId, P2pError> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                      const vl::x25519::PublicKey& remote_static) {
  pb::NoiseHandshakePayload message;
  // The size is narrowed to int for the protobuf API.
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return vl::Err(P2pError::protocol("malformed noise handshake payload"));
  }
  const auto& key_bytes = message.identity_key();
  auto key = decode_public_key(as_bytes(key_bytes));
  if (!key) return vl::Err(P2pError::protocol("noise handshake payload: " + key.error().message));
  vl::ed25519::Signature sig{};
  // Checking the length first keeps the copy below inside the fixed-size signature.
  if (message.identity_sig().size() != sig.size()) {
    return vl::Err(P2pError::protocol("noise handshake payload: bad signature length"));
  }
  std::copy(message.identity_sig().begin(), message.identity_sig().end(), sig.begin());
  if (!vl::ed25519::verify(*key, signature_input(remote_static), sig)) {
    return vl::Err(P2pError::protocol("noise handshake payload: identity signature does not verify"));
  }
  // The peer id is derived only from an identity key whose signature over the remote static key
  // has just been verified.
  return PeerId::from_public_key(*key);
}

vl::Result<std::vector<std::uint8_t>, P2pError> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> plaintext) {
  // With no key yet, as during the first handshake message, the data passes through unchanged and
  // the nonce does not move.
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  // The last nonce value is reserved; reaching it ends the session.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return vl::Err(P2pError::protocol("noise nonce exhausted"));
  // Post-increment: the first message under a key uses nonce 0.
  return vl::chacha20poly1305::seal(*key_, nonce_bytes(nonce_++), ad, plaintext);
}

vl::Result<std::vector<std::uint8_t>, P2pError> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return vl::Err(P2pError::protocol("noise nonce exhausted"));
  auto plain = vl::chacha20poly1305::open(*key_, nonce_bytes(nonce_), ad, ciphertext);
  if (!plain) return vl::Err(P2pError::protocol("noise message failed authentication"));
  // The counter advances only when authentication succeeds, so a failed open leaves the nonce
  // where it was.
  ++nonce_;
  return std::move(*plain);
}

Handshake::Handshake(Role role, const vl::ed25519::SigningKey& identity, vl::x25519::KeyPair static_key,
                     std::optional<vl::x25519::KeyPair> ephemeral)
    : role_(role), identity_(identity), s_(static_key), e_(ephemeral ? *ephemeral : vl::x25519::generate()) {
  // The protocol name is exactly 32 bytes, so it is h itself, unhashed.
  static_assert(kProtocolName.size() == 32);
  // h starts as the protocol name itself, ck is a copy of it, and hashing in the empty prologue
  // then makes h differ from ck.
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
  mix_hash({});  // the empty prologue
}

void Handshake::mix_hash(std::span<const std::uint8_t> data) {
  vl::Sha256 hasher;
  h_ = hasher.update(h_).update(data).finish();
}

void Handshake::mix_key(std::span<const std::uint8_t> ikm) {
  const auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.set_key(k);
}

vl::Result<void, P2pError> Handshake::mix_dh(const vl::x25519::PrivateKey& ours, const vl::x25519::PublicKey& theirs) {
  auto shared = vl::x25519::diffie_hellman(ours, theirs);
  if (!shared) return vl::Err(P2pError::protocol("noise: " + shared.error().message));
  mix_key(*shared);
  return {};
}

vl::Result<std::vector<std::uint8_t>, P2pError> Handshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  // Hashes the output into h, which is the plaintext itself while there is no key, so each later
  // message authenticates the transcript so far.
  auto out = cipher_.encrypt(h_, plaintext);
  if (out) mix_hash(*out);
  return out;
}

vl::Result<std::vector<std::uint8_t>, P2pError> Handshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  auto out = cipher_.decrypt(h_, ciphertext);
  // The received ciphertext, not the plaintext, is hashed, matching what the writer hashed.
  if (out) mix_hash(ciphertext);
  return out;
}

bool Handshake::is_my_turn_to_write() const {
  if (complete()) return false;
  // Steps 0 and 2 belong to the initiator and step 1 to the responder.
  const bool initiator_turn = step_ % 2 == 0;
  return initiator_turn == (role_ == Role::Initiator);
}

vl::Result<std::vector<std::uint8_t>, P2pError> Handshake::write_message() {
  if (!is_my_turn_to_write()) return vl::Err(P2pError::protocol("noise: not our turn to write"));
  Bytes out;
  // encrypt_and_hash still mixes the empty payload into h, but with no key its output is empty and
  // nothing is appended, so this message is the 32-byte ephemeral key alone.
  if (step_ == 0) {  // -> e
    out.assign(e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    auto payload = encrypt_and_hash({});
    if (!payload) return payload;
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.assign(e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    // re_ was set when read_message handled message 1, which on the responder's side comes before
    // this turn.
    if (auto r = mix_dh(e_.private_key, *re_); !r) return vl::Err(r.error());
    auto s = encrypt_and_hash(s_.public_key);
    if (!s) return s;
    out.insert(out.end(), s->begin(), s->end());
    // This is es: the responder's static key with the initiator's ephemeral key.
    if (auto r = mix_dh(s_.private_key, *re_); !r) return vl::Err(r.error());
    auto payload = encrypt_and_hash(encode_handshake_payload(identity_, s_.public_key));
    if (!payload) return payload;
    out.insert(out.end(), payload->begin(), payload->end());
  } else {  // -> s, se
    auto s = encrypt_and_hash(s_.public_key);
    if (!s) return s;
    out = std::move(*s);
    // This is se: the initiator's static key with the responder's ephemeral key.
    if (auto r = mix_dh(s_.private_key, *re_); !r) return vl::Err(r.error());
    auto payload = encrypt_and_hash(encode_handshake_payload(identity_, s_.public_key));
    if (!payload) return payload;
    out.insert(out.end(), payload->begin(), payload->end());
  }
  // step_ advances only when the whole message was built; every early return leaves it unchanged.
  ++step_;
  return out;
}

vl::Result<void, P2pError> Handshake::read_message(std::span<const std::uint8_t> message) {
  if (complete() || is_my_turn_to_write()) return vl::Err(P2pError::protocol("noise: unexpected handshake message"));
  constexpr std::size_t kKey = 32;
  constexpr std::size_t kSealedKey = kKey + vl::chacha20poly1305::kTagSize;
  vl::x25519::PublicKey key{};
  if (step_ == 0) {  // -> e
    if (message.size() < kKey) return vl::Err(P2pError::protocol("noise: handshake message 1 too short"));
    std::copy_n(message.begin(), kKey, key.begin());
    re_ = key;
    mix_hash(key);
    // There is no key yet, so the bytes after the ephemeral key pass through as the payload, and
    // they are hashed but not used.
    if (auto payload = decrypt_and_hash(message.subspan(kKey)); !payload) return vl::Err(payload.error());
  } else if (step_ == 1) {  // <- e, ee, s, es
    // At least 80 bytes: the 32-byte ephemeral key plus the 48-byte sealed static key (32 bytes
    // and a 16-byte tag, taking kTagSize as 16).
    if (message.size() < kKey + kSealedKey) return vl::Err(P2pError::protocol("noise: handshake message 2 too short"));
    std::copy_n(message.begin(), kKey, key.begin());
    re_ = key;
    mix_hash(key);
    if (auto r = mix_dh(e_.private_key, *re_); !r) return r;
    auto s = decrypt_and_hash(message.subspan(kKey, kSealedKey));
    if (!s) return vl::Err(s.error());
    // After the tag is removed, the decrypted static key is exactly 32 bytes.
    std::copy_n(s->begin(), kKey, key.begin());
    rs_ = key;
    // The initiator's side of es: its own ephemeral key with the responder's static key.
    if (auto r = mix_dh(e_.private_key, *rs_); !r) return r;
    auto payload = decrypt_and_hash(message.subspan(kKey + kSealedKey));
    if (!payload) return vl::Err(payload.error());
    auto peer = verify_handshake_payload(*payload, *rs_);
    if (!peer) return vl::Err(peer.error());
    // The initiator learns the responder's peer id here, on the second message; the responder
    // learns the initiator's on the third.
    remote_peer_ = std::move(*peer);
  } else {  // -> s, se
    // The sealed static key comes first, and the sealed payload is everything after it.
    if (message.size() < kSealedKey) return vl::Err(P2pError::protocol("noise: handshake message 3 too short"));
    auto s = decrypt_and_hash(message.subspan(0, kSealedKey));
    if (!s) return vl::Err(s.error());
    std::copy_n(s->begin(), kKey, key.begin());
    rs_ = key;
    if (auto r = mix_dh(e_.private_key, *rs_); !r) return r;
    auto payload = decrypt_and_hash(message.subspan(kSealedKey));
    if (!payload) return vl::Err(payload.error());
    auto peer = verify_handshake_payload(*payload, *rs_);
    if (!peer) return vl::Err(peer.error());
    remote_peer_ = std::move(*peer);
  }
  ++step_;
  return {};
}

TransportCiphers Handshake::split() const {
  // Both transport keys come from the final chaining key with empty input keying material.
  const auto [k1, k2] = hkdf2(ck_, {});
  TransportCiphers out;
  // The first key protects initiator-to-responder traffic.
  if (role_ == Role::Initiator) {
    out.send.set_key(k1);
    out.receive.set_key(k2);
  } else {
    out.send.set_key(k2);
    out.receive.set_key(k1);
  }
  return out;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Once every buffered byte has been consumed, the buffer is emptied before appending, so a
  // steady stream of whole frames never grows it.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FrameDecoder::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < 2) return std::nullopt;
  // Two-byte big-endian length: the bytes 0x01 0x00 give 256, and one frame carries at most 65535
  // bytes.
  const std::size_t length = (std::size_t{buffer_[start_]} << 8) | buffer_[start_ + 1];
  if (available < 2 + length) return std::nullopt;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 2);
  Bytes out(first, first + static_cast<std::ptrdiff_t>(length));
  start_ += 2 + length;
  // Compact once the consumed prefix dominates, so the buffer stays bounded
  // by one frame plus one read.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return out;
}

std::vector<std::uint8_t> FrameDecoder::take_remaining() {
  // Returns the unread bytes, such as those that arrived after the handshake, and leaves the
  // decoder empty.
  Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
  buffer_.clear();
  start_ = 0;
  return out;
}

void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
  // The length is written big-endian in two bytes, matching what FrameDecoder::next reads.
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
}

vl::Result<void, P2pError> seal_frames(CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                       std::vector<std::uint8_t>& out) {
  // Each chunk of at most kMaxPlaintext bytes is sealed with empty associated data and its own
  // nonce; an empty plaintext adds nothing, and on an error any frames already appended stay in
  // out.
  while (!plaintext.empty()) {
    const std::size_t take = std::min(plaintext.size(), kMaxPlaintext);
    auto sealed = cipher.encrypt({}, plaintext.first(take));
    if (!sealed) return vl::Err(sealed.error());
    append_frame(out, *sealed);
    plaintext = plaintext.subspan(take);
  }
  return {};
}

}  // namespace velmora::p2p::noise
