// The mDNS service behind a handler that waits, as the network's full queue
// makes it wait: discoveries are held, not dropped, and each reaches the
// handler whole once it goes on. Three services find each other over this
// program's own loopback network.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "network/mdns/mdns_service.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"

namespace velmora::p2p::mdns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the held handler saw: the first call waits on the gate, and nothing
// else comes in meanwhile.
struct HeldDiscoveries {
  explicit HeldDiscoveries(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer gate;
  std::mutex mutex;
  int calls = 0;
  std::set<PeerId> found;
};

asio::awaitable<void> held_discovery(std::shared_ptr<HeldDiscoveries> seen, MdnsEvent event) {
  bool first = false;
  {
    const std::lock_guard lock(seen->mutex);
    first = ++seen->calls == 1;
  }
  if (first) {
    boost::system::error_code ignored;
    co_await seen->gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  const std::lock_guard lock(seen->mutex);
  for (const auto& [peer, address] : std::get<MdnsDiscovered>(event).peers) seen->found.insert(peer);
}

PeerId mdns_held_peer() { return PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key()); }

TEST(MdnsHeldHandler, DiscoveriesWaitForTheHandlerAndArriveWhole) {
  test::IoThreads threads(2);
  asio::io_context& io = threads.io();
  auto seen = std::make_shared<HeldDiscoveries>(io);
  const auto ignore = [](MdnsEvent) -> asio::awaitable<void> { co_return; };
  std::vector<std::unique_ptr<MdnsService>> services;
  std::vector<PeerId> announced;
  for (int i = 0; i < 3; ++i) {
    const PeerId peer = mdns_held_peer();
    MdnsService::Handler handler = ignore;
    if (i == 0) handler = [seen](MdnsEvent event) { return held_discovery(seen, std::move(event)); };
    auto created = MdnsService::create(io, peer, MdnsConfig{}, std::move(handler));
    ASSERT_TRUE(created.ok()) << created.error();
    (*created)->set_addresses({Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(4001 + i)).value()});
    if (i > 0) announced.push_back(peer);
    services.push_back(std::move(created).value());
  }
  for (auto& service : services) service->start();
  // The first discovery holds the handler; the service goes on once it returns.
  ASSERT_TRUE(vl::test::wait_until([&] {
    const std::lock_guard lock(seen->mutex);
    return seen->calls == 1;
  }));
  asio::post(seen->gate.get_executor(), [seen] { seen->gate.cancel(); });
  EXPECT_TRUE(vl::test::wait_until([&] {
    const std::lock_guard lock(seen->mutex);
    return seen->found == std::set<PeerId>(announced.begin(), announced.end());
  }));
  services.clear();
}

}  // namespace
}  // namespace velmora::p2p::mdns
