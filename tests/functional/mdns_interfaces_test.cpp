// mDNS follows the host's interfaces while the node runs: a node started
// where no interface can multicast still starts and serves, and finds peers
// once multicast comes; the group is left where it goes. Each test runs in a
// network namespace of its own whose only interface is loopback.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/functional/node_fixture.h"
#include "tests/support/wait_until.h"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBlockCount = R"({"jsonrpc":"2.0","id":1,"method":"get_block_count"})";
// 224.0.0.251, as /proc/net/igmp writes it.
constexpr std::string_view kMdnsGroup = "FB0000E0";

// Up and multicast flags of this namespace's loopback.
void set_loopback(bool up, bool multicast) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
  request.ifr_flags =
      static_cast<short>(multicast ? (request.ifr_flags | IFF_MULTICAST) : (request.ifr_flags & ~IFF_MULTICAST));
  EXPECT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  ::close(fd);
}

// Whether some socket of this namespace is in the mDNS group on loopback.
bool loopback_in_mdns_group() {
  std::ifstream igmp("/proc/thread-self/net/igmp");
  std::string line;
  bool in_lo = false;
  while (std::getline(igmp, line)) {
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') in_lo = line.find("\tlo ") != std::string::npos;
    if (in_lo && line.find(kMdnsGroup) != std::string::npos) return true;
  }
  return false;
}

std::string first_match(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// Each test in a namespace of its own, loopback up and without multicast;
// the program's own namespace comes back afterwards.
class MdnsInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0) << std::strerror(errno);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    set_loopback(true, false);
  }
  void TearDown() override {
    if (home_ < 0) return;
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_);
  }

 private:
  int home_ = -1;
};

struct Identity {
  std::string peer_id;
  std::string listening;  // a multiaddress on 127.0.0.1
};

Identity identity_of(RunningProcess& node) {
  EXPECT_TRUE(node.wait_for_output("Velmora P2P listening on: /ip4/127.0.0.1/")) << node.out() << node.err();
  const std::string out = node.out();
  return {first_match(out, std::regex("Local node P2P Identity: (\\S+)")),
          first_match(out, std::regex("Velmora P2P listening on: (/ip4/127\\.0\\.0\\.1/tcp/\\d+)"))};
}

TEST_F(MdnsInterfaces, StartsWithoutMulticastAndFindsPeersOnceItComes) {
  const Env env = {{"VL_LOG", "info,velmora::network=debug"}};
  StartedNode first({}, env);
  ASSERT_TRUE(first.process().wait_for_output("Listening for network blocks..."))
      << first.process().out() << first.process().err();
  EXPECT_EQ(first.call(kBlockCount), R"({"jsonrpc":"2.0","id":1,"result":0})");
  const Identity one = identity_of(first.process());
  ASSERT_FALSE(one.peer_id.empty());

  // Gossip still works by bootstrap address.
  StartedNode second({"--bootstrap-peers", one.listening + "/p2p/" + one.peer_id}, env);
  ASSERT_TRUE(second.process().wait_for_output("Connection established with: " + one.peer_id))
      << second.process().out() << second.process().err();
  const Identity two = identity_of(second.process());
  EXPECT_EQ(first.process().out().find("mDNS discovered peer"), std::string::npos);

  set_loopback(true, true);
  EXPECT_TRUE(first.process().wait_for_output("mDNS discovered peer: " + two.peer_id + " at /ip4/127.0.0.1/", 10s))
      << first.process().out();
  EXPECT_TRUE(second.process().wait_for_output("mDNS discovered peer: " + one.peer_id + " at /ip4/127.0.0.1/", 10s))
      << second.process().out();
  EXPECT_TRUE(first.process().running());
  EXPECT_TRUE(second.process().running());
}

TEST_F(MdnsInterfaces, LeavesTheGroupAsAnInterfaceGoesAndJoinsAsItComes) {
  struct Step {
    const char* name;
    bool up;
    bool multicast;
  };
  const Step steps[] = {
      {"multicast comes", true, true},     {"multicast goes", true, false},   {"multicast comes back", true, true},
      {"the link goes down", false, true}, {"the link comes up", true, true},
  };
  StartedNode node({}, {{"VL_LOG", "info,velmora::network=debug"}});
  ASSERT_TRUE(node.process().wait_for_output("Listening for network blocks...")) << node.process().err();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    set_loopback(step.up, step.multicast);
    const bool joined = step.up && step.multicast;
    EXPECT_TRUE(vl::test::wait_until([&] { return loopback_in_mdns_group() == joined; }, 10s, 20ms))
        << node.process().out();
  }
  EXPECT_TRUE(node.process().running()) << node.process().err();
}

}  // namespace
}  // namespace vl::test
