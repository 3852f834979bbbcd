/*
 * Speaks WebSocket by hand over a PollSocket. The constructor upgrades and leaves any bytes after
 * the 101 head in the socket's buffer, and read_frame parses the server's frames out of that same
 * buffer.
 */
#include "tests/unit/http/raw_websocket.h"

#include <gtest/gtest.h>

#include "tests/unit/http/ws_frames.h"

namespace vl::http::test {

RawWebSocket::RawWebSocket(std::uint16_t port, bool stalls) : socket_(port, stalls) {
  EXPECT_TRUE(
      socket_.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  const std::size_t end = socket_.fill_head(PollSocket::Clock::now() + PollSocket::kDeadline);
  EXPECT_TRUE(end != std::string::npos && socket_.in.starts_with("HTTP/1.1 101")) << socket_.in;
  // Bytes after the head may already begin a frame, so only the head is erased; with no head
  // found, everything is.
  socket_.in.erase(0, end == std::string::npos ? socket_.in.size() : end);
}

bool RawWebSocket::send(std::string_view text) {
  return socket_.send_all(ws_frame_header(text.size()) + std::string(text));
}

bool RawWebSocket::send_part(std::size_t declared, std::size_t sent) {
  return socket_.send_all(ws_frame_header(declared) + std::string(sent, 'p'));
}

// Masked with zeros, so the code goes as it is.
bool RawWebSocket::send_close() { return socket_.send_all(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)); }

RawWebSocket::Frame RawWebSocket::read_frame() {
  const auto until = PollSocket::Clock::now() + PollSocket::kDeadline;
  std::string& in = socket_.in;
  if (!socket_.fill(2, until)) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t header = 2;
  // The low seven bits hold the length; 126 means a 2-byte and 127 an 8-byte big-endian length
  // follows.
  std::uint64_t length = byte(1) & 0x7f;
  if (length >= 126) {
    const std::size_t extended = length == 126 ? 2 : 8;
    if (!socket_.fill(2 + extended, until)) return {};
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(2 + i);
    header += extended;
  }
  // Waits for the whole payload; a stream cut short returns the default frame, whose opcode is -1.
  if (!socket_.fill(header + length, until)) return {};
  // The opcode is the first byte's low four bits and FIN its top bit.
  Frame frame{byte(0) & 0x0f, (byte(0) & 0x80) != 0, in.substr(header, length)};
  in.erase(0, header + length);
  return frame;
}

std::string RawWebSocket::read_text() {
  const Frame frame = read_frame();
  if (frame.opcode == 1) return frame.payload;
  return "no text frame (opcode " + std::to_string(frame.opcode) + ")";
}

bool RawWebSocket::closed_by_server() {
  const auto until = PollSocket::Clock::now() + PollSocket::kDeadline;
  while (socket_.fill(socket_.in.size() + 1, until)) socket_.in.clear();
  return socket_.ended();
}

}  // namespace vl::http::test
