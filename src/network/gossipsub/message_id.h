// The node's gossip message id: it depends on the data alone, so the same data
// published by two authors is one message for the duplicate cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::p2p::gossipsub {

using MessageId = std::string;

// SipHash-1-3, key of sixteen zero bytes, over the data's length as an
// unsigned 64-bit little-endian number followed by the data; the id is the
// 64-bit result in decimal ASCII.
MessageId gossip_message_id(std::span<const std::uint8_t> data);

// The number an id of that form stands for, so that caches holding a great
// many ids can keep eight bytes each; nullopt for any other text (no leading
// zeros, nothing past 2^64 - 1), which no id of ours can be.
std::optional<std::uint64_t> message_id_number(std::string_view id);

// SipHash-1-3 with a 128-bit key (k0, k1 little-endian halves).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace velmora::p2p::gossipsub
