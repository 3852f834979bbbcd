// Peer ids: the multihash of a peer's public key in the libp2p key protobuf.
// Ed25519 keys are short enough to be embedded whole (identity multihash), so
// their ids are written as base58 starting with "12D3KooW".
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ed25519.h"
#include "common/result.h"
#include "network/p2p/p2p_error.h"

namespace velmora::p2p {

// The `PublicKey` protobuf of an Ed25519 key: 08 01 12 20 followed by the key.
std::vector<std::uint8_t> encode_public_key(const vl::ed25519::PublicKey& key);
// Only Ed25519 keys are accepted; other key types are refused with a clear error.
vl::Result<vl::ed25519::PublicKey, P2pError> decode_public_key(std::span<const std::uint8_t> bytes);

class PeerId {
 public:
  static PeerId from_public_key(const vl::ed25519::PublicKey& key);
  // Checks the multihash framing: identity (0x00) or SHA-256 (0x12) with a
  // matching digest length.
  static vl::Result<PeerId, P2pError> from_bytes(std::span<const std::uint8_t> bytes);
  // The base58 text form.
  static vl::Result<PeerId, P2pError> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string to_base58() const;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  // Through string_view: the defaulted form over a vector trips a false
  // -Wstringop-overread in g++ 12 at -O2 wherever PeerId keys a map.
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return a.view().compare(b.view()) <=> 0; }

 private:
  explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velmora::p2p

template <>
struct std::hash<velmora::p2p::PeerId> {
  std::size_t operator()(const velmora::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
