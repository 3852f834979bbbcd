// Peers that come and go while a node's network loop is held, for
// held_loop.sh. Each connects, waits until the node has announced the
// connection (its gossip layer answers on a stream only then) and leaves.
//
//   held_loop known ADDRESS SEED COUNT
//     one identity (made from the number SEED) comes and goes COUNT times,
//     one connection after another, with the hand-made peer of the ghost
//     test; prints "peer <id>" and "announced K of COUNT".
//   held_loop fresh ADDRESS COUNT PARALLEL
//     COUNT fresh identities, PARALLEL at a time, each dialling with a swarm
//     whose upgrade (TCP connect included) gives up after 1 s, since past the
//     node's connection limit they wait in its listen backlog; prints
//     "in <id>" for each announced one and "attempts N: announced K, gave up M".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/p2p/swarm.h"
#include "tests/support/hand_made_peer.h"
#include "tests/support/swarm_fixture.h"

namespace {

using namespace velmora::p2p;
using namespace std::chrono_literals;
using test::HandMadePeer;
using test::run_blocking;

const std::vector<std::string> kGossipProtocols{"/meshsub/1.1.0", "/meshsub/1.0.0"};

int known(const Multiaddr& node, unsigned long seed, long count) {
  vl::ed25519::Seed bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * (i % 8)));
  const auto identity = vl::ed25519::SigningKey::from_seed(bytes);
  std::printf("peer %s\n", PeerId::from_public_key(identity.public_key()).to_base58().c_str());
  long announced = 0;
  for (long i = 0; i < count; ++i) {
    try {
      HandMadePeer peer(node, identity);
      // The node's gossip layer opens a stream on a peer's first connection,
      // once the swarm has announced it.
      if (peer.upgrade() && peer.receive(20s)) ++announced;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection %ld: %s\n", i, e.what());
    }
  }
  std::printf("announced %ld of %ld\n", announced, count);
  return announced == count ? 0 : 1;
}

// One fresh identity's attempt; true when the node announced it.
bool fresh_attempt(boost::asio::io_context& io, const Multiaddr& node, std::string& id) {
  SwarmConfig impatient;
  impatient.upgrade_timeout = 1s;
  impatient.negotiation_timeout = 5s;
  Swarm swarm(io, vl::ed25519::SigningKey::generate(), impatient);
  id = swarm.local_peer_id().to_base58();
  auto outcome = std::make_shared<std::promise<std::optional<PeerId>>>();
  auto closed = std::make_shared<std::promise<void>>();
  auto settled = std::make_shared<std::once_flag>();
  auto ended = std::make_shared<std::once_flag>();
  auto subscription = swarm.subscribe([outcome, closed, settled, ended](const SwarmEvent& e) {
    if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
      std::call_once(*settled, [&] { outcome->set_value(up->peer); });
    } else if (std::holds_alternative<OutgoingConnectionError>(e)) {
      std::call_once(*settled, [&] { outcome->set_value(std::nullopt); });
    } else if (std::holds_alternative<ConnectionClosed>(e)) {
      std::call_once(*ended, [&] { closed->set_value(); });
    }
  });
  if (!run_blocking(io, swarm.dial(node))) return false;
  auto got = outcome->get_future();
  if (got.wait_for(10s) != std::future_status::ready) return false;
  const std::optional<PeerId> peer = got.get();
  if (!peer) return false;
  const bool announced = run_blocking(io, swarm.open_stream(*peer, kGossipProtocols)).ok();
  swarm.disconnect(*peer);
  closed->get_future().wait_for(10s);
  return announced;
}

int fresh(const Multiaddr& node, long count, long parallel) {
  test::IoThreads threads(4);
  std::atomic<long> next{0};
  std::atomic<long> announced{0};
  std::mutex out;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (long w = 0; w < parallel; ++w) {
      workers.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          std::string id;
          if (!fresh_attempt(threads.io(), node, id)) continue;
          ++announced;
          const std::lock_guard lock(out);
          std::printf("in %s\n", id.c_str());
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("attempts %ld: announced %ld, gave up %ld, %ld at a time, %.1f s\n", count, announced.load(),
              count - announced.load(), parallel, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto node = argc > 2 ? Multiaddr::parse(argv[2]) : Multiaddr::parse("");
  if ((mode != "known" && mode != "fresh") || argc < 5 || !node || !node->tcp_target()) {
    std::fprintf(stderr, "usage: %s known ADDRESS SEED COUNT | fresh ADDRESS COUNT PARALLEL\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "known") return known(*node, std::strtoul(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  return fresh(*node, std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
}
