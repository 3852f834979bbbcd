// Noise_XX_25519_ChaChaPoly_SHA256 as libp2p uses it: empty prologue, each
// side proving its identity key in a signed handshake payload, and every
// message framed with a 2-byte big-endian length. Sans-IO: callers move the
// bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/chacha20poly1305.h"
#include "common/ed25519.h"
#include "common/result.h"
#include "common/x25519.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - vl::chacha20poly1305::kTagSize;

// The handshake payload: our `PublicKey` protobuf and the identity key's
// signature over the prefix and our Noise static key. No extensions are sent,
// so the muxer is always negotiated with multistream afterwards.
std::vector<std::uint8_t> encode_handshake_payload(const vl::ed25519::SigningKey& identity,
                                                   const vl::x25519::PublicKey& static_key);
// Checks the signature against the remote static key and gives the remote's
// peer id.
vl::Result<PeerId, P2pError> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                      const vl::x25519::PublicKey& remote_static);

class CipherState {
 public:
  void set_key(const vl::chacha20poly1305::Key& key) {
    key_ = key;
    nonce_ = 0;
  }
  bool has_key() const { return key_.has_value(); }
  vl::Result<std::vector<std::uint8_t>, P2pError> encrypt(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> plaintext);
  vl::Result<std::vector<std::uint8_t>, P2pError> decrypt(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> ciphertext);

 private:
  std::optional<vl::chacha20poly1305::Key> key_;
  std::uint64_t nonce_ = 0;
};

// The two directions of an established session.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class Handshake {
 public:
  enum class Role : std::uint8_t { Initiator, Responder };

  // `ephemeral` is for reproducible tests; normally a fresh key is drawn.
  Handshake(Role role, const vl::ed25519::SigningKey& identity, vl::x25519::KeyPair static_key,
            std::optional<vl::x25519::KeyPair> ephemeral = std::nullopt);

  // The initiator writes messages 1 and 3 and reads 2; the responder reads 1
  // and 3 and writes 2. Messages are returned and taken without the 2-byte
  // length frame.
  vl::Result<std::vector<std::uint8_t>, P2pError> write_message();
  vl::Result<void, P2pError> read_message(std::span<const std::uint8_t> message);

  bool is_my_turn_to_write() const;
  bool complete() const { return step_ == 3; }
  // Known once the remote's payload was read (message 2 or 3).
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  // Only once complete.
  TransportCiphers split() const;

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  vl::Result<void, P2pError> mix_dh(const vl::x25519::PrivateKey& ours, const vl::x25519::PublicKey& theirs);
  vl::Result<std::vector<std::uint8_t>, P2pError> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  vl::Result<std::vector<std::uint8_t>, P2pError> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);

  Role role_;
  const vl::ed25519::SigningKey& identity_;
  vl::x25519::KeyPair s_;
  vl::x25519::KeyPair e_;
  std::optional<vl::x25519::PublicKey> re_;
  std::optional<vl::x25519::PublicKey> rs_;
  std::array<std::uint8_t, 32> h_{};
  std::array<std::uint8_t, 32> ck_{};
  CipherState cipher_;
  int step_ = 0;  // messages done
  std::optional<PeerId> remote_peer_;
};

// Splits a 2-byte-length framed byte stream into messages.
class FrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> next();
  std::vector<std::uint8_t> take_remaining();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

// Encrypts `plaintext` as one or more framed transport messages, each holding at
// most kMaxPlaintext bytes.
vl::Result<void, P2pError> seal_frames(CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                       std::vector<std::uint8_t>& out);

}  // namespace velmora::p2p::noise
