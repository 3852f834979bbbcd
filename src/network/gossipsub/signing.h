// Message authenticity: every message we publish is signed by our identity,
// and every message we take must carry its author, an 8-byte sequence number
// and the author's signature over "libp2p-pubsub:" and the message's first
// four fields, re-encoded; a `key`, when present, must be the author's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ed25519.h"
#include "common/result.h"
#include "network/gossipsub/rpc.pb.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p::gossipsub {

namespace gpb = ::velmora::gossipsub::pb;

inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

enum class SignatureFault : std::uint8_t {
  MissingAuthor,
  BadAuthor,          // not a peer id, or one whose key is not embedded
  BadSequenceNumber,  // missing or not 8 bytes
  MissingSignature,
  BadKey,       // not an Ed25519 key protobuf
  KeyMismatch,  // the key is not the author's
  BadSignature,
};
std::string_view to_string(SignatureFault fault);

struct Author {
  PeerId peer;
  std::uint64_t sequence_number;
};

// The bytes an author signs: the prefix and fields 1-4 as the message holds them.
std::vector<std::uint8_t> signing_input(const gpb::Message& message);

gpb::Message sign_message(const vl::ed25519::SigningKey& key, const std::string& topic,
                          const std::vector<std::uint8_t>& data, std::uint64_t sequence_number);

vl::Result<Author, SignatureFault> check_signature(const gpb::Message& message);

}  // namespace velmora::p2p::gossipsub
