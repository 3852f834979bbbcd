/*
 * Implements the loopback client socket with deadlines. Sends and receives never block; each
 * EAGAIN waits in poll() until the caller's deadline, so a silent server ends the wait with false
 * instead of hanging the test.
 */
#include "tests/unit/http/poll_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vl::http::test {

PollSocket::PollSocket(std::uint16_t port, bool stalls) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (stalls) {
    const int buffer = 4096;
    const int segment = 536;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
  }
}

PollSocket::~PollSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool PollSocket::send_all(std::string_view bytes) {
  const auto until = Clock::now() + kDeadline;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT hands every wait to
    // ready() and its deadline.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if ((errno != EAGAIN && errno != EINTR) || !ready(POLLOUT, until)) {
      return false;
    }
  }
  return true;
}

bool PollSocket::fill(std::size_t n, Clock::time_point until) {
  char chunk[64 * 1024];
  while (in.size() < n) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      in.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
      return false;
    } else if (!ready(POLLIN, until)) {
      return false;
    }
  }
  return true;
}

std::size_t PollSocket::fill_head(Clock::time_point until) {
  for (;;) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) return end + 4;
    // Asking for one byte more than is held reads whatever has arrived, then the head is searched
    // for again.
    if (!fill(in.size() + 1, until)) return std::string::npos;
  }
}

void PollSocket::close_sending() { ::shutdown(fd_, SHUT_WR); }

void PollSocket::send_reset() {
  // Lingering on with zero time makes close() drop unsent data and send RST instead of FIN.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(std::exchange(fd_, -1));
}

bool PollSocket::ready(short events, Clock::time_point until) const {
  for (;;) {
    // Rounding up keeps, for example, 0.3 ms left as 1 ms, so it still polls once instead of
    // giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // A poll that times out returns 0 and loops; the next pass finds no time left and returns
    // false.
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace vl::http::test
