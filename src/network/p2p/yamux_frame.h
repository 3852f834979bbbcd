// Yamux frame headers: 12 bytes, big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "network/p2p/p2p_error.h"

namespace velmora::p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Payload size for Data; window delta, ping value or GoAway code otherwise.
  std::uint32_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);
// Refuses versions other than 0 and unknown frame types.
vl::Result<FrameHeader, P2pError> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace velmora::p2p::yamux
