// A client's own loopback socket, written and read with poll() and a deadline.
// The blocking test clients read through Asio, which waits again when
// SO_RCVTIMEO ends a receive, so a server that never answers would hang a test
// instead of failing it; this one gives up and says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl::http::test {

class PollSocket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDeadline = std::chrono::seconds(20);

  // Connects to 127.0.0.1:`port`; a failure fails the test. `stalls`: for a
  // client that leaves its answers unread; a small receive buffer and small
  // segments keep the system's buffers on both sides small (over loopback's
  // large segments the server's send buffer grows to megabytes at once), so
  // that an unread answer stays with the server.
  explicit PollSocket(std::uint16_t port, bool stalls = false);
  ~PollSocket();
  PollSocket(const PollSocket&) = delete;
  PollSocket& operator=(const PollSocket&) = delete;

  // False when the connection refuses the bytes or takes none for kDeadline.
  bool send_all(std::string_view bytes);
  // Reads until `in` holds `n` bytes; false when the stream ends (ended()
  // then tells) or `until` passes first.
  bool fill(std::size_t n, Clock::time_point until);
  // Reads until `in` holds an HTTP head; the offset just past it, or npos.
  std::size_t fill_head(Clock::time_point until);
  // Whether the server ended the connection (end of stream or reset).
  bool ended() const { return ended_; }

  // Ends the sending direction only (FIN); answers can still be read.
  void close_sending();
  // An abortive close (RST, not FIN); only the destructor may follow.
  void send_reset();

  std::string in;  // read and not yet taken by the caller

 private:
  bool ready(short events, Clock::time_point until) const;

  int fd_;
  bool ended_ = false;
};

}  // namespace vl::http::test
