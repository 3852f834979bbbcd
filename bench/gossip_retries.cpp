// Peers that take the node's gossip stream late, on another connection, or
// not at all, against a running node; gossip_retries.sh starts the node and
// prints the figures beside their goals. Each scenario plays hand-made peers
// (tests/support/hand_made_peer.h) that keep their connections and send
// SUBSCRIBE and GRAFT for the network's topics every 3 s on a stream of
// their own, and well-behaved peers on our own swarm that publish.
//
//   gossip_retries resets  ADDRESS   a peer resets every stream the node opens
//                                    during its first 40 s, then takes them; a
//                                    second peer publishes at 55 s and 75 s
//   gossip_retries goaway  ADDRESS   a peer with two connections sends a GoAway
//                                    on the first (and resets what comes
//                                    there); a message published at 20 s
//   gossip_retries refusal ADDRESS   a peer answers "na" to both protocol ids
//                                    on its connection, opens a second 10 s
//                                    later; a message published at 20 s
//   gossip_retries budget  ADDRESS   an honest peer grafts on all three
//                                    topics, then 20 peers subscribe, GRAFT and
//                                    refuse every stream; a further peer
//                                    publishes 1,000 messages of 60 KiB over
//                                    the three topics at 50 a second
//
// Each prints "result: ..." lines: when what was published arrived, and how
// many streams the node opened to each connection.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/swarm_gossip_peer.h"
#include "tests/support/gossip_peer.h"
#include "tests/support/hand_made_peer.h"

namespace {

using namespace std::chrono_literals;
using velmora::bench::SwarmGossipPeer;
using velmora::p2p::Multiaddr;
using velmora::p2p::test::HandMadePeer;
using velmora::p2p::test::NodeStreams;
using velmora::p2p::test::StreamAnswer;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTopics{"velmora-mainnet", "velmora-mainnet-sync", "velmora-mainnet-tx"};
constexpr auto kResubscribe = 3s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One connection of a hand-made peer: what the node opens there and how it
// is answered, and our own stream 1 carrying SUBSCRIBE and GRAFT.
struct Connection {
  Connection(const Multiaddr& address, const vl::ed25519::SigningKey& key, std::function<StreamAnswer()> answer)
      : peer(address, key) {
    seen.answer = [answer = std::move(answer)](std::size_t) { return answer(); };
  }
  bool start(std::span<const std::uint8_t> also = {}) {
    auto opening =
        HandMadePeer::stream_opening(1, "/meshsub/1.1.0", velmora::p2p::gossipsub::encode_rpc_frame(greeting()));
    opening.insert(opening.end(), also.begin(), also.end());
    last_greeting = Clock::now();
    return peer.upgrade(opening);
  }
  // Serves the node for `slice`, greeting it again when due.
  bool serve(std::chrono::milliseconds slice) {
    if (Clock::now() - last_greeting >= kResubscribe) {
      last_greeting = Clock::now();
      if (!peer.send(HandMadePeer::data_frame(1, 0, velmora::p2p::gossipsub::encode_rpc_frame(greeting())))) {
        return false;
      }
    }
    return velmora::p2p::test::serve_node(peer, seen, slice);
  }
  std::size_t taken() const {
    std::size_t n = 0;
    for (const auto& [id, s] : seen.streams) n += s.agreed ? 1 : 0;
    return n;
  }
  static velmora::p2p::gossipsub::gpb::RPC greeting() { return velmora::p2p::test::subscription_to(kTopics, true); }

  HandMadePeer peer;
  NodeStreams seen;
  Clock::time_point last_greeting;
};

// Serves `connections` until `until` (from `start`), calling `at` once for
// each of the given moments as it passes. False when a connection failed.
bool run_until(
    std::vector<Connection*> connections, Clock::time_point start, std::chrono::seconds until,
    std::vector<std::pair<std::chrono::seconds, std::function<bool()>>> at,
    const std::function<bool()>& done = [] { return false; }) {
  while (Clock::now() - start < until) {
    for (auto& [when, what] : at) {
      if (what && Clock::now() - start >= when) {
        if (!what()) return false;
        what = nullptr;
      }
    }
    for (auto* c : connections) {
      if (!c->serve(2ms)) {
        std::printf("result: a connection ended at %.1f s\n", seconds_since(start));
        return false;
      }
    }
    if (done()) return true;
  }
  return true;
}

void arrival(const std::string& what, std::optional<double> at, double goal) {
  if (at) {
    std::printf("result: %s arrived at %.1f s (goal: by %.0f s)\n", what.c_str(), *at, goal);
  } else {
    std::printf("result: %s never arrived (goal: by %.0f s)\n", what.c_str(), goal);
  }
}

// Connects a peer of ours that subscribes to the three topics (and, with
// `graft`, GRAFTs on them); says what failed when it did not.
bool connect(SwarmGossipPeer& peer, const Multiaddr& address, const char* who, bool graft) {
  const auto failed = peer.connect(address, kTopics, graft);
  if (!failed.empty()) std::fprintf(stderr, "%s: %s\n", who, failed.c_str());
  return failed.empty();
}

int resets(const Multiaddr& address) {
  const auto key = vl::ed25519::SigningKey::generate();
  const auto start = Clock::now();
  Connection victim(address, key,
                    [&] { return Clock::now() - start < 40s ? StreamAnswer::Reset : StreamAnswer::Take; });
  if (!victim.start()) return 1;
  SwarmGossipPeer publisher;
  if (!connect(publisher, address, "publisher", false)) return 1;
  std::optional<double> first;
  std::optional<double> second;
  auto publish = [&](const std::string& tag) { return [&, tag] { return publisher.publish(kTopics[0], tag); }; };
  const bool ok = run_until({&victim}, start, 85s, {{55s, publish("resets-55")}, {75s, publish("resets-75")}}, [&] {
    if (!first && victim.seen.got("resets-55")) first = seconds_since(start);
    if (!second && victim.seen.got("resets-75")) second = seconds_since(start);
    return first && second;
  });
  std::printf("result: streams opened %zu, reset in the first 40 s %zu, taken %zu\n", victim.seen.opened.size(),
              victim.seen.opened.size() - victim.taken(), victim.taken());
  arrival("message published at 55 s", first, 85);
  arrival("message published at 75 s", second, 85);
  return ok && first && second ? 0 : 1;
}

int goaway(const Multiaddr& address) {
  const auto key = vl::ed25519::SigningKey::generate();
  const auto start = Clock::now();
  Connection away(address, key, [] { return StreamAnswer::Reset; });
  const auto go_away = velmora::p2p::yamux::encode_header({velmora::p2p::yamux::FrameType::GoAway, 0, 0, 0});
  if (!away.start(go_away)) return 1;
  Connection open(address, key, [] { return StreamAnswer::Take; });
  if (!open.start()) return 1;
  SwarmGossipPeer publisher;
  if (!connect(publisher, address, "publisher", false)) return 1;
  std::optional<double> got;
  const bool ok =
      run_until({&away, &open}, start, 40s, {{20s, [&] { return publisher.publish(kTopics[0], "goaway-20"); }}}, [&] {
        if (!got && open.seen.got("goaway-20")) got = seconds_since(start);
        return got.has_value();
      });
  std::printf("result: streams opened on the connection with the GoAway %zu, on the other %zu (taken %zu)\n",
              away.seen.opened.size(), open.seen.opened.size(), open.taken());
  arrival("message published at 20 s, on the second connection", got, 40);
  return ok && got ? 0 : 1;
}

int refusal(const Multiaddr& address) {
  const auto key = vl::ed25519::SigningKey::generate();
  const auto start = Clock::now();
  Connection refusing(address, key, [] { return StreamAnswer::Refuse; });
  if (!refusing.start()) return 1;
  SwarmGossipPeer publisher;
  if (!connect(publisher, address, "publisher", false)) return 1;
  std::optional<Connection> next;
  std::optional<double> stream_at;
  std::optional<double> got;
  std::vector<Connection*> serving{&refusing};
  bool ok = run_until(serving, start, 10s, {});
  next.emplace(address, key, [] { return StreamAnswer::Take; });
  ok = ok && next->start();
  serving.push_back(&*next);
  const double opened_at = seconds_since(start);
  ok = ok && run_until(serving, start, 40s, {{20s, [&] { return publisher.publish(kTopics[0], "refusal-20"); }}}, [&] {
         if (!stream_at && next->taken() > 0) stream_at = seconds_since(start);
         if (!got && next->seen.got("refusal-20")) got = seconds_since(start);
         return got.has_value();
       });
  std::printf("result: streams opened on the refusing connection %zu; the next connection opened at %.1f s\n",
              refusing.seen.opened.size(), opened_at);
  arrival("our stream on the next connection", stream_at, 20);
  arrival("message published at 20 s, on the next connection", got, 40);
  return ok && stream_at && got ? 0 : 1;
}

int budget(const Multiaddr& address) {
  constexpr std::size_t kRefusing = 20;
  constexpr std::size_t kMessages = 1000;
  constexpr std::size_t kSize = 60 * 1024;
  SwarmGossipPeer honest;
  if (!connect(honest, address, "honest peer", true)) return 1;
  std::vector<std::unique_ptr<Connection>> refusing;
  std::vector<Connection*> serving;
  for (std::size_t i = 0; i < kRefusing; ++i) {
    refusing.push_back(std::make_unique<Connection>(address, vl::ed25519::SigningKey::generate(),
                                                    [] { return StreamAnswer::Refuse; }));
    if (!refusing.back()->start()) return 1;
    serving.push_back(refusing.back().get());
  }
  SwarmGossipPeer publisher;
  if (!connect(publisher, address, "publisher", false)) return 1;
  // Let every refusing peer's GRAFT and first refusal be taken.
  const auto start = Clock::now();
  if (!run_until(serving, start, 3s, {})) return 1;
  const auto publishing = Clock::now();
  for (std::size_t n = 0; n < kMessages; ++n) {
    // 50 a second, on schedule, serving the refusing peers meanwhile.
    const auto due = publishing + n * 20ms;
    while (Clock::now() < due) {
      for (auto* c : serving) (void)c->serve(2ms);
    }
    std::string data = "budget-" + std::to_string(n) + "|";
    data.resize(kSize, 'x');
    if (!publisher.publish(kTopics[n % kTopics.size()], data)) {
      std::fprintf(stderr, "publishing failed at %zu\n", n);
      return 1;
    }
  }
  const double published = seconds_since(publishing);
  (void)run_until(serving, Clock::now(), 30s, {}, [&] { return honest.received() >= kMessages; });
  std::size_t streams = 0;
  for (const auto& c : refusing) streams += c->seen.opened.size();
  std::printf("result: %zu messages of %zu bytes published in %.1f s; streams opened to the %zu refusing peers %zu\n",
              kMessages, kSize, published, kRefusing, streams);
  std::printf("result: honest peer received %zu of %zu (goal: all)\n", honest.received(), kMessages);
  return honest.received() >= kMessages ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s resets|goaway|refusal|budget /ip4/127.0.0.1/tcp/PORT\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  const auto address = Multiaddr::parse(argv[2]);
  if (!address || !address->tcp_target()) {
    std::fprintf(stderr, "bad address: %s\n", argv[2]);
    return 2;
  }
  int status = 2;
  if (scenario == "resets") status = resets(*address);
  if (scenario == "goaway") status = goaway(*address);
  if (scenario == "refusal") status = refusal(*address);
  if (scenario == "budget") status = budget(*address);
  std::fflush(stdout);
  return status;
}
