/*
 * Converts Yamux frame headers to and from their fixed 12-byte big-endian wire form: byte 0 is the
 * version, byte 1 the type, bytes 2–3 the flags, 4–7 the stream id and 8–11 the length.
 */
#include "network/p2p/yamux_frame.h"

#include <string>

namespace velmora::p2p::yamux {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  // Writes the most significant byte first: for 0x01020304, p[0] is 0x01 and p[3] is 0x04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(header.type);
  put_u16(&out[2], header.flags);
  put_u32(&out[4], header.stream_id);
  put_u32(&out[8], header.length);
  return out;
}

vl::Result<FrameHeader, P2pError> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  if (bytes[0] != 0) return vl::Err(P2pError::protocol("unsupported yamux version " + std::to_string(bytes[0])));
  // Relies on GoAway being the highest FrameType value, so any type byte above 3 is refused. A new
  // type after GoAway would need this bound moved.
  if (bytes[1] > static_cast<std::uint8_t>(FrameType::GoAway)) {
    return vl::Err(P2pError::protocol("unknown yamux frame type " + std::to_string(bytes[1])));
  }
  FrameHeader h;
  h.type = static_cast<FrameType>(bytes[1]);
  h.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  h.stream_id = get_u32(&bytes[4]);
  h.length = get_u32(&bytes[8]);
  return h;
}

}  // namespace velmora::p2p::yamux
