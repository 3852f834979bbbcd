// Linked into every test program that starts vl-node or vl-api: before its
// first test, the program moves into a network namespace of its own with only
// loopback (up, multicast on, the multicast range routed to it). The nodes'
// mDNS then stays on this machine, and nodes of tests run side by side by
// ctest never find each other. Without the rights to do so the program fails
// rather than run nodes in the open.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool loopback_with_multicast(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq flags{};
  std::strncpy(flags.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &flags) == 0;
  if (ok) {
    flags.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &flags) == 0;
  }
  if (!ok) why = std::string("setting lo up: ") + std::strerror(errno);
  if (ok) {
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000);  // 224.0.0.0
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000);  // /4
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    ok = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
    if (!ok) why = std::string("routing 224.0.0.0/4 to lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (run as root)";
    } else if (loopback_with_multicast(why)) {
      return;
    }
    std::fprintf(stderr,
                 "cannot make a private loopback-only network namespace for the started programs: %s; "
                 "refusing to run them on the real network\n",
                 why.c_str());
    std::exit(3);
  }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
