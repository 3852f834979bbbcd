// WebSocket frame headers written by hand, so that a test can declare any
// length, the ones no honest client would send included.
#pragma once

#include <cstdint>
#include <string>

namespace vl::http::test {

// A masked text frame's header declaring `length`, as a client sends it
// (FIN set; a mask of zeros leaves the payload as it is).
inline std::string ws_frame_header(std::uint64_t length) {
  std::string h = "\x81";
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift);
  }
  return h + std::string(4, '\0');
}

}  // namespace vl::http::test
