// Bits of the hand-made fake nodes: a listening socket on a free loopback
// port, a port that refuses, and reading one whole HTTP request off a
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vl_api::test {

// A socket listening on 127.0.0.1 at a port the kernel picked, put in `port`.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that refuses connections: bound, so that no other socket
// can take it while this lives, and never listening. A port merely closed
// could be handed to a test running beside.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Reads the head and the body its Content-Length announces, so that a close
// after it finds nothing unread. Empty when the peer closed first; gives up
// after five seconds of silence.
inline std::string read_http_request(int conn) {
  const timeval limit{5, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request;
  char buf[4096];
  for (;;) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = request.find("Content-Length: ");
      const std::size_t length =
          length_at < head_end ? std::stoul(request.substr(length_at + std::strlen("Content-Length: "))) : 0;
      if (request.size() >= head_end + 4 + length) return request;
    }
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return {};
    request.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vl_api::test
