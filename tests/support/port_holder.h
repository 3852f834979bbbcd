// A loopback port held by a listener of the test's own, so that a program told
// to use it meets "Address already in use".
#pragma once

#include <cstdint>

namespace vl::test {

class PortHolder {
 public:
  PortHolder() = default;
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // Listens on 127.0.0.1 at a port the kernel picks; a step that fails is a
  // fatal test failure (wrap the call in ASSERT_NO_FATAL_FAILURE).
  void hold();
  std::uint16_t port() const { return port_; }
  // Lets the port go; the destructor does it too.
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vl::test
