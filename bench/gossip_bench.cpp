// Gossip intake over one connection: a local publisher writes signed messages
// on its gossip stream to a node, which reads, frames, decodes, checks each
// signature, dedups and hands the message to its queue, where the benchmark
// takes it. Beside it, the bare Ed25519 verification rate of the same run:
// verification is the floor every received message pays; and the sealing of
// one transport frame, which every frame pays.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/chacha20poly1305.h"
#include "common/ed25519.h"
#include "network/gossipsub/gossipsub.h"
#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "network/p2p/swarm.h"
#include "tests/support/swarm_fixture.h"

namespace {

using namespace velmora::p2p;
using namespace velmora::p2p::gossipsub;
using velmora::p2p::test::IoThreads;
using velmora::p2p::test::run_blocking;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 1000;
constexpr int kIterations = 30;
const std::string kTopic = "velmora-mainnet-tx";

boost::asio::awaitable<std::size_t> take(Gossipsub& gossip, std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto message = co_await gossip.next_message();
    if (!message) co_return bytes;
    bytes += message->data.size();
  }
  co_return bytes;
}

// A transaction-sized payload, different for every message.
std::vector<std::uint8_t> payload(std::size_t n) {
  std::string text =
      R"({"Transaction":{"tx_id":")" + std::to_string(n) +
      R"(","origin_id":"bench","data":[123,34,116,120,34,58,49,125],"timestamp":1700000000,"signature":[)";
  for (int i = 0; i < 64; ++i) text += std::to_string((n + i) % 256) + (i < 63 ? "," : "]}}");
  return {text.begin(), text.end()};
}

struct Rig {
  // First member, so its threads outlive every object below that runs on them.
  IoThreads pool{2};
  boost::asio::io_context& io = pool.io();
  std::unique_ptr<Swarm> node;
  std::unique_ptr<Gossipsub> gossip;
  std::unique_ptr<Swarm> publisher;
  std::shared_ptr<Stream> stream;
  std::vector<std::vector<std::uint8_t>> batches;  // kBatch frames each

  Rig() {
    node = std::make_unique<Swarm>(io, vl::ed25519::SigningKey::generate());
    gossip = std::make_unique<Gossipsub>(*node);
    (void)gossip->subscribe(kTopic);
    const auto address = run_blocking(io, node->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
    publisher = std::make_unique<Swarm>(io, vl::ed25519::SigningKey::generate());
    (void)run_blocking(io, publisher->dial(address));
    const std::vector<std::string> protocols{"/meshsub/1.1.0"};
    for (int attempt = 0; attempt < 500 && !stream; ++attempt) {
      auto opened = run_blocking(io, publisher->open_stream(node->local_peer_id(), protocols));
      if (opened)
        stream = *opened;
      else
        std::this_thread::sleep_for(10ms);
    }
    gpb::RPC subscribe;
    subscribe.add_subscriptions()->set_subscribe(true);
    subscribe.mutable_subscriptions(0)->set_topic_id(kTopic);
    (void)run_blocking(io, stream->write(encode_rpc_frame(subscribe)));
    // Signed up front: the publisher's cost is not what is measured.
    std::size_t n = 0;
    for (int b = 0; b < kIterations + 2; ++b) {
      std::vector<std::uint8_t> wire;
      for (std::size_t i = 0; i < kBatch; ++i, ++n) {
        gpb::RPC rpc;
        *rpc.add_publish() = sign_message(publisher->identity(), kTopic, payload(n), n + 1);
        const auto frame = encode_rpc_frame(rpc);
        wire.insert(wire.end(), frame.begin(), frame.end());
      }
      batches.push_back(std::move(wire));
    }
  }
  ~Rig() {
    stream.reset();
    gossip.reset();
    publisher.reset();
    node.reset();
  }
};

void BM_GossipIntakeOverOneConnection(benchmark::State& state) {
  Rig rig;
  if (!rig.stream) {
    state.SkipWithError("no gossip stream");
    return;
  }
  std::size_t batch = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto writing = boost::asio::co_spawn(
        rig.io, [&]() -> boost::asio::awaitable<void> { (void)co_await rig.stream->write(rig.batches[batch]); },
        boost::asio::use_future);
    bytes += run_blocking(rig.io, take(*rig.gossip, kBatch));
    writing.get();
    ++batch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(batch * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GossipIntakeOverOneConnection)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareEd25519Verify(benchmark::State& state) {
  const auto key = vl::ed25519::SigningKey::generate();
  const auto message = sign_message(key, kTopic, payload(1), 1);
  const auto input = signing_input(message);
  vl::ed25519::Signature signature{};
  std::copy(message.signature().begin(), message.signature().end(), signature.begin());
  for (auto _ : state) benchmark::DoNotOptimize(vl::ed25519::verify(key.public_key(), input, signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify)->UseRealTime();

// The transport's sealing of one 1 KiB frame, from several threads at once as
// the loops of many connections do: every frame on a connection pays it.
void BM_SealFrame(benchmark::State& state) {
  const vl::chacha20poly1305::Key key{};
  const vl::chacha20poly1305::Nonce nonce{};
  const std::vector<std::uint8_t> frame(1024, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(vl::chacha20poly1305::seal(key, nonce, {}, frame));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_SealFrame)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
