// HTTP/2 frames written by hand, so that a test client can misbehave or
// leave at a chosen moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::http::test {

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + std::string(payload);
}

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A GET of "/" or "/big" as one HEADERS frame, which ends the stream unless
// `more` says a body follows.
inline std::string h2_get(std::uint32_t stream, bool big, bool more = false) {
  // :method GET, :path / (or a literal path), :scheme http, :authority x.
  std::string block = "\x82";
  block += big ? std::string("\x04\x04/big", 6) : std::string("\x84");
  block += "\x86";
  block += std::string("\x01\x01x", 3);
  return h2_frame(0x1, more ? 0x4 : 0x5, stream, block);
}

// The frame types in a byte stream from the server.
inline std::vector<int> h2_frame_types(std::string_view bytes) {
  std::vector<int> types;
  while (bytes.size() >= 9) {
    const std::size_t length = (std::size_t(std::uint8_t(bytes[0])) << 16) |
                               (std::size_t(std::uint8_t(bytes[1])) << 8) | std::uint8_t(bytes[2]);
    types.push_back(std::uint8_t(bytes[3]));
    if (bytes.size() < 9 + length) break;
    bytes.remove_prefix(9 + length);
  }
  return types;
}

}  // namespace vl::http::test
