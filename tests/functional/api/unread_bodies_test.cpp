// Requests the access layers refuse are answered on their heads: vl-api
// reads none of their bodies, so clients that announce large bodies without a
// valid key cost it neither the wait for those bodies nor the memory.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/functional/api/api_suite.h"

namespace vl::test {
namespace {

// A connection that sent a request head and waits for the answer's status line.
class HeadOnly {
 public:
  HeadOnly(unsigned short port, const std::string& head) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }
  ~HeadOnly() { ::close(fd_); }
  // Sends what the socket takes now of `bytes`, without waiting.
  void offer(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
  HeadOnly(const HeadOnly&) = delete;
  HeadOnly& operator=(const HeadOnly&) = delete;

  // The first line of the answer, or what arrived of it by the deadline.
  std::string status_line(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (connected_ && received_.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_.substr(0, received_.find("\r\n"));
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class UnreadBodies : public ApiSuite {
 protected:
  static void SetUpTestSuite() { start({{"VL_RPC_PORT", std::to_string(free_port())}}); }
};

TEST_F(UnreadBodies, RefusedHeadsOfLargeBodiesAreAnsweredBeforeTheBody) {
  const std::string announce = "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } const cases[] = {
      {"no key", "POST /transactions HTTP/1.1\r\nHost: x\r\n" + announce, "HTTP/1.1 401 Unauthorized"},
      {"a key never issued", "POST /transactions HTTP/1.1\r\nHost: x\r\nx-api-key: vl_live_0000\r\n" + announce,
       "HTTP/1.1 401 Unauthorized"},
      {"no master key", "POST /admin/keys HTTP/1.1\r\nHost: x\r\n" + announce, "HTTP/1.1 403 Forbidden"},
      {"a webhook without its secret", "POST /webhooks/gumroad HTTP/1.1\r\nHost: x\r\n" + announce,
       "HTTP/1.1 401 Unauthorized"},
      {"a crypto notification without its secret",
       "POST /webhooks/crypto HTTP/1.1\r\nHost: x\r\nx-webhook-secret: guess\r\n" + announce,
       "HTTP/1.1 401 Unauthorized"},
      {"a Stripe event with no signing secret configured",
       "POST /webhooks/stripe HTTP/1.1\r\nHost: x\r\nStripe-Signature: t=1,v1=ab\r\n" + announce,
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadOnly client(api_->port(), c.head);
    EXPECT_EQ(client.status_line(), c.status);
  }
}

// Many at once, each also offering a quarter MiB of its body: each is
// answered, and the service holds no memory for their bodies (buffered, they
// would take 100 MiB).
TEST_F(UnreadBodies, FourHundredRefusedConnectionsCostNoBodyMemory) {
  constexpr int kConnections = 400;
  const long before = rss_kib(api_->pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<HeadOnly>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<HeadOnly>(api_->port(),
                                                 "POST /transactions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                 "application/json\r\nContent-Length: 10485760\r\n\r\n"));
  }
  const std::string part(256 * 1024, '{');
  for (auto& client : clients) client->offer(part);
  for (auto& client : clients) ASSERT_EQ(client->status_line(), "HTTP/1.1 401 Unauthorized");
  const long after = rss_kib(api_->pid());
  // The connections' own state, well under their bodies.
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace vl::test
