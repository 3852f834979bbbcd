// Reads the frame headers of a client's WebSocket byte stream as it passes,
// so that a frame is refused by the length it declares, before any of its
// payload is waited for: a length with the top bit set breaks the protocol
// (close 1002), one over the bound is too big (close 1009). The WebSocket
// library would otherwise wait for a declared 2^63 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vl::http::detail {

class FrameWatch {
 public:
  static constexpr int kProtocolError = 1002;
  static constexpr int kTooBig = 1009;
  static constexpr unsigned kCloseOpcode = 0x8;

  explicit FrameWatch(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // Looks at the next `n` bytes. Returns how many may pass on: all of them,
  // or those before the header of a refused frame, after which refusal()
  // tells why and nothing more passes.
  std::size_t scan(const unsigned char* bytes, std::size_t n) {
    if (refusal_ != 0) return 0;
    header_start_ = 0;  // a header begun in an earlier piece counts from here
    std::size_t at = 0;
    while (at < n) {
      if (payload_left_ > 0) {
        const std::size_t skip = payload_left_ < n - at ? static_cast<std::size_t>(payload_left_) : n - at;
        payload_left_ -= skip;
        at += skip;
        continue;
      }
      if (header_size_ == 0) {
        header_start_ = at;
        if ((bytes[at] & 0x0f) == kCloseOpcode && !close_seen_) {
          close_seen_ = true;
          if (on_close) on_close();
        }
      }
      header_[header_size_++] = bytes[at++];
      if (header_size_ < 2 || header_size_ < header_length()) continue;
      const std::uint64_t length = declared_length();
      header_size_ = 0;
      if (length >> 63) {
        refusal_ = kProtocolError;
      } else if (length > max_frame_) {
        refusal_ = kTooBig;
      }
      // A header begun in an earlier piece has partly passed already; the
      // reader still waits for its rest, which never comes.
      if (refusal_ != 0) return header_start_;
      payload_left_ = length;
    }
    return n;
  }

  int refusal() const { return refusal_; }
  // Whether the bytes passed so far end where a frame does, so that the next
  // byte to come begins a frame header.
  bool at_frame_start() const { return header_size_ == 0 && payload_left_ == 0; }
  // Whether a close frame has begun to pass.
  bool close_seen() const { return close_seen_; }
  // Called when it does: the client wants no more answers, though the
  // library's closing handshake may hold the read that took it on.
  std::function<void()> on_close;

 private:
  std::size_t header_length() const {
    const unsigned short_length = header_[1] & 0x7f;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
  }

  std::uint64_t declared_length() const {
    const unsigned short_length = header_[1] & 0x7f;
    if (short_length < 126) return short_length;
    const std::size_t extended = short_length == 126 ? 2 : 8;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
    return length;
  }

  std::uint64_t max_frame_;
  unsigned char header_[14] = {};
  std::size_t header_size_ = 0;
  std::size_t header_start_ = 0;  // where the header being read began in the current piece
  std::uint64_t payload_left_ = 0;
  int refusal_ = 0;
  bool close_seen_ = false;
};

}  // namespace vl::http::detail
