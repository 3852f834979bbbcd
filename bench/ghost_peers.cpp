// Hostile handshakes against a running node: each one dials the node's listen
// address with a fresh identity, completes the upgrade and, in the same write
// as its last bytes, sends one transport frame that does not authenticate, so
// the node ends the connection while it starts. PARALLEL of them run at a
// time until COUNT are done; each waits for the node to close its socket
// (at most 5 s) before the next. ghost_peers.sh reads the node's processor
// time and peer count afterwards.
//
//   ghost_peers /ip4/127.0.0.1/tcp/PORT [COUNT=1000] [PARALLEL=8]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "tests/support/hand_made_peer.h"

namespace {

using velmora::p2p::Multiaddr;
using velmora::p2p::test::HandMadePeer;

// True when the upgrade went through; the socket's end is then waited for.
bool one_handshake(const Multiaddr& address) {
  try {
    HandMadePeer peer(address);
    if (!peer.upgrade({}, HandMadePeer::bad_frame())) return false;
    // The node may still answer the muxer's negotiation before it closes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (!peer.receive(left)) break;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // refused or reset on the way: counted as failed
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /ip4/127.0.0.1/tcp/PORT [COUNT] [PARALLEL]\n", argv[0]);
    return 2;
  }
  const auto address = Multiaddr::parse(argv[1]);
  if (!address || !address->tcp_target()) {
    std::fprintf(stderr, "bad address: %s\n", argv[1]);
    return 2;
  }
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  const long parallel = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 8;

  std::atomic<long> next{0};
  std::atomic<long> upgraded{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (long i = 0; i < parallel; ++i) {
      workers.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          if (one_handshake(*address)) ++upgraded;
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("handshakes done: %ld, upgraded %ld, %ld at a time, %.1f s\n", count, upgraded.load(), parallel, seconds);
  return upgraded.load() == count ? 0 : 1;
}
