// libFuzzer target for what a gossip peer sends us: the RPC framing cut at
// every place, the RPC decoder, and each decoded RPC driven through the router
// (subscriptions, strict signature checks, control messages), with a
// heartbeat now and then.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/gossipsub/router.h"
#include "network/gossipsub/rpc_codec.h"

namespace {

using namespace velmora::p2p;
using namespace velmora::p2p::gossipsub;

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

vl::ed25519::SigningKey fixed_key(std::uint8_t n) {
  vl::ed25519::Seed seed{};
  seed[0] = n;
  return vl::ed25519::SigningKey::from_seed(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> data(bytes, size);
  static const PeerId peer = PeerId::from_public_key(fixed_key(1).public_key());
  GossipsubConfig config;
  config.max_transmit_size = 4096;  // small, so the fuzzer reaches the skipping path
  Router router(config, fixed_key(2));
  router.subscribe("velmora-mainnet");
  router.add_peer(peer, true);
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

  RpcFrameReader reader(config.max_transmit_size);
  std::span<const std::uint8_t> rest = data;
  while (!rest.empty()) {
    const std::size_t take = std::min<std::size_t>(rest.size(), 1 + rest[0] % 97);
    reader.feed(rest.first(take));
    rest = rest.subspan(take);
    for (;;) {
      auto item = reader.next();
      if (!item || !item->has_value()) break;
      if ((*item)->event == FrameEvent::Skipped) continue;
      CHECK((*item)->frame.size() <= config.max_transmit_size);
      auto rpc = decode_rpc((*item)->frame);
      if (!rpc) continue;
      for (const auto& message : rpc->publish()) (void)check_signature(message);
      router.handle_rpc(peer, *rpc, now);
      now += std::chrono::seconds(3);
      if (take % 5 == 0) router.heartbeat(now);
      for (const auto& [to, out] : router.take_outgoing()) CHECK(out.ByteSizeLong() <= config.max_transmit_size);
      (void)router.take_delivered();
    }
  }
  return 0;
}
