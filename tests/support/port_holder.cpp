/*
 * Holds a loopback TCP port by binding a socket to port 0 and listening on it. The port the kernel
 * picked stays taken until release() or destruction.
 */
#include "tests/support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vl::test {

PortHolder::~PortHolder() { release(); }

void PortHolder::hold() {
  // Calling hold() again first gives up any port already held.
  release();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd_, 1), 0);
  // Port 0 was bound, so the kernel's choice has to be read back here.
  ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
}

void PortHolder::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vl::test
