// The server's HTTP/2 frames read off a PollSocket, and their header blocks
// decoded with the library's own codec: for the test clients that write
// HTTP/2 by hand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "tests/unit/http/poll_socket.h"

namespace vl::http::test {

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Takes the next frame off the socket; false when none came whole by `until`.
inline bool h2_read_frame(PollSocket& socket, PollSocket::Clock::time_point until, H2Frame& frame) {
  std::string& in = socket.in;
  if (!socket.fill(9, until)) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
  if (!socket.fill(9 + length, until)) return false;
  frame.type = byte(3);
  frame.flags = byte(4);
  frame.stream = (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 | std::uint32_t{byte(7)} << 8 | byte(8)) &
                 0x7fffffff;
  frame.payload = in.substr(9, length);
  in.erase(0, 9 + length);
  return true;
}

// Decodes one connection's header blocks. Every block must pass through it,
// in order: the blocks share a table.
class H2HeaderDecoder {
 public:
  H2HeaderDecoder() { nghttp2_hd_inflate_new(&inflater_); }
  ~H2HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }
  H2HeaderDecoder(const H2HeaderDecoder&) = delete;
  H2HeaderDecoder& operator=(const H2HeaderDecoder&) = delete;

  // The fields of a block the server wrote in one frame, unpadded; nullopt
  // when it does not decode.
  std::optional<std::vector<Header>> decode(std::string_view block) {
    std::vector<Header> fields;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int inflated = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflated, in, left, 1);
      if (n < 0) return std::nullopt;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (inflated & NGHTTP2_HD_INFLATE_EMIT) {
        fields.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)});
      }
      if (inflated & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return fields;
      }
      if (n == 0 && left == 0) return fields;
    }
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace vl::http::test
