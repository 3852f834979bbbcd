// A real `vl-node start` against hostile peers built from our own transport,
// one attack per case: the node's memory (RSS from /proc) stays bounded while
// the attack runs and goes back down once it ends, and an honest js-libp2p
// peer still connects and gets its transaction to the node's transaction task
// meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "gossip_fixture.h"
#include "network/gossipsub/message_id.h"
#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "network/p2p/swarm.h"
#include "tests/support/pinging_peer.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"

namespace velmora::p2p::test {
namespace {

namespace gpb = ::velmora::gossipsub::pb;
constexpr std::size_t kMiB = 1024 * 1024;
// The sanitizer's allocator keeps freed memory in its own pools and ignores
// malloc_trim, so there the node's RSS says nothing about what it holds: the
// memory limits are checked in the other builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif
constexpr std::size_t kBig = 60000;  // near the largest message a peer may send
const std::vector<std::string> kMeshsub = {"/meshsub/1.1.0"};

std::size_t rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// A peer on our own transport that says what a case tells it and reads
// nothing the node sends on gossip: the node's stream to it is taken and
// left unread, so the node's writes stop at the stream window.
class HostilePeer {
 public:
  HostilePeer() : swarm_(io_.io(), vl::ed25519::SigningKey::generate()) {
    events_ = swarm_.subscribe([this](const SwarmEvent& e) { log_.push(e); });
    swarm_.set_protocol_handler(kMeshsub[0], [this](std::shared_ptr<Stream> s) {
      const std::lock_guard lock(mutex_);
      unread_.push_back(std::move(s));
    });
  }
  ~HostilePeer() {
    events_.reset();
    swarm_.shutdown();
  }

  // Dials the node and opens a gossip stream to it.
  bool connect(const std::string& address) {
    auto target = Multiaddr::parse(address);
    if (!target || !run_blocking(io_.io(), swarm_.dial(*target))) return false;
    const auto up = log_.wait_for<ConnectionEstablished>({}, std::chrono::seconds(20));
    if (!up) return false;
    auto stream = run_blocking(io_.io(), swarm_.open_stream_on(up->connection_id, kMeshsub));
    if (!stream) return false;
    stream_ = *stream;
    return true;
  }
  // Dials once more; true once the connection is up.
  bool dial_again(const std::string& address, std::size_t established_before) {
    auto target = Multiaddr::parse(address);
    if (!target || !run_blocking(io_.io(), swarm_.dial(*target))) return false;
    std::size_t seen = 0;
    return log_
        .wait_for<ConnectionEstablished>([&](const ConnectionEstablished&) { return ++seen > established_before; },
                                         std::chrono::seconds(20))
        .has_value();
  }
  bool send(const gpb::RPC& rpc) {
    return stream_ && run_blocking(io_.io(), stream_->write(gossipsub::encode_rpc_frame(rpc))).ok();
  }
  gpb::Message signed_message(const std::string& topic, std::size_t size, std::uint64_t n) {
    std::vector<std::uint8_t> data(size, static_cast<std::uint8_t>('a' + n % 26));
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return gossipsub::sign_message(swarm_.identity(), topic, data, n);
  }
  std::string id() const { return swarm_.local_peer_id().to_base58(); }

 private:
  IoThreads io_{1};
  Swarm swarm_;
  EventLog log_;
  Swarm::Subscription events_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> unread_;
  std::shared_ptr<Stream> stream_;
};

gpb::RPC subscribe_and_graft(const std::string& topic) {
  gpb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id(topic);
  rpc.mutable_control()->add_graft()->set_topic_id(topic);
  return rpc;
}

std::string big_topic(std::size_t peer, std::size_t n) {
  std::string topic(kBig, 'x');
  const std::string tag = std::to_string(peer) + "/" + std::to_string(n) + "/";
  std::copy(tag.begin(), tag.end(), topic.begin());
  return topic;
}

// What one case's attack may use: the node under attack, its address, and a
// place to keep the attackers alive until the case says they leave.
struct Arena {
  explicit Arena(GossipNode& n) : node(n) {}
  GossipNode& node;
  std::vector<std::unique_ptr<HostilePeer>> peers;
  std::vector<int> sockets;
  std::unique_ptr<PingingPeer> pinger;
  std::atomic<bool> stop{false};
  HostilePeer& add() { return *peers.emplace_back(std::make_unique<HostilePeer>()); }
  void leave() {
    peers.clear();
    pinger.reset();
    for (const int fd : sockets) close(fd);
    sockets.clear();
  }
};

struct Attack {
  const char* name;
  std::vector<std::string> node_args;
  // Makes the attack's standing state (connections, unread queues) before
  // the honest peer comes.
  std::function<void(Arena&)> prepare;
  // Runs beside the honest peer until `stop`, or until done.
  std::function<void(Arena&)> flood;
  // A line the node must log because of the attack, if any, and how long
  // after the honest peer's transaction it may take.
  std::function<std::string(Arena&)> expected_line;
  std::chrono::seconds line_deadline = 30s;
};

const Attack kAttacks[] = {
    {"IWANT for cached 60 kB messages from 40 peers that never read",
     {},
     [](Arena& a) {
       HostilePeer& publisher = a.add();
       ASSERT_TRUE(publisher.connect(a.node.address()));
       gpb::RPC iwant;
       auto* want = iwant.mutable_control()->add_iwant();
       for (std::uint64_t i = 0; i < 300; ++i) {
         gpb::RPC rpc;
         *rpc.add_publish() = publisher.signed_message(kBlocks, kBig, i + 1);
         want->add_message_ids(gossipsub::gossip_message_id(std::span(
             reinterpret_cast<const std::uint8_t*>(rpc.publish(0).data().data()), rpc.publish(0).data().size())));
         ASSERT_TRUE(publisher.send(rpc));
       }
       for (int p = 0; p < 40; ++p) {
         HostilePeer& asker = a.add();
         ASSERT_TRUE(asker.connect(a.node.address()));
         ASSERT_TRUE(asker.send(iwant));
       }
     },
     nullptr,
     nullptr},
    {"PRUNEs for distinct 60 kB topics with a day's backoff from 3 peers",
     {},
     nullptr,
     [](Arena& a) {
       for (std::size_t p = 0; p < 3; ++p) ASSERT_TRUE(a.add().connect(a.node.address()));
       for (std::size_t n = 0; n < 1500; ++n) {
         for (std::size_t p = 0; p < 3; ++p) {
           gpb::RPC rpc;
           auto* prune = rpc.mutable_control()->add_prune();
           prune->set_topic_id(big_topic(p, n));
           prune->set_backoff(86400);
           ASSERT_TRUE(a.peers[p]->send(rpc));
         }
       }
     },
     nullptr},
    {"4 peers subscribing to 1024 topics of 60 kB each",
     {},
     nullptr,
     [](Arena& a) {
       for (std::size_t p = 0; p < 4; ++p) ASSERT_TRUE(a.add().connect(a.node.address()));
       for (std::size_t n = 0; n < 1024; ++n) {
         for (std::size_t p = 0; p < 4; ++p) {
           gpb::RPC rpc;
           auto* sub = rpc.add_subscriptions();
           sub->set_subscribe(true);
           sub->set_topic_id(big_topic(p, n));
           ASSERT_TRUE(a.peers[p]->send(rpc));
         }
       }
     },
     nullptr},
    {"10 mesh peers that never read and a flood of 60 kB messages",
     {},
     [](Arena& a) {
       for (int p = 0; p < 10; ++p) {
         HostilePeer& member = a.add();
         ASSERT_TRUE(member.connect(a.node.address()));
         ASSERT_TRUE(member.send(subscribe_and_graft(kBlocks)));
       }
       ASSERT_TRUE(a.add().connect(a.node.address()));
     },
     [](Arena& a) {
       HostilePeer& flooder = *a.peers.back();
       for (std::uint64_t i = 0; i < 2000; ++i) {
         gpb::RPC rpc;
         *rpc.add_publish() = flooder.signed_message(kBlocks, kBig, i + 1);
         ASSERT_TRUE(flooder.send(rpc));
       }
     },
     nullptr},
    {"100 TCP connections that never speak",
     {},
     [](Arena& a) {
       const auto port =
           static_cast<std::uint16_t>(std::stoi(a.node.address().substr(a.node.address().find("/tcp/") + 5)));
       for (int i = 0; i < 100; ++i) {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(port);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
         a.sockets.push_back(fd);
       }
     },
     nullptr,
     nullptr},
    {"300 connections from one peer with --max-peers 5",
     {"--max-peers", "5"},
     [](Arena& a) {
       HostilePeer& holder = a.add();
       ASSERT_TRUE(holder.connect(a.node.address()));
       for (std::size_t i = 1; i < 300; ++i) ASSERT_TRUE(holder.dial_again(a.node.address(), i)) << i;
     },
     nullptr,
     nullptr},
    // Enough small messages that the memory they held, once freed, stays
    // with the allocator unless it is handed back.
    {"a flood of 200,000 valid messages that no pool takes",
     {},
     nullptr,
     [](Arena& a) {
       HostilePeer& flooder = a.add();
       ASSERT_TRUE(flooder.connect(a.node.address()));
       constexpr std::uint64_t kPerRpc = 50;
       for (std::uint64_t i = 0; i < 200'000 / kPerRpc; ++i) {
         gpb::RPC rpc;
         for (std::uint64_t j = 0; j < kPerRpc; ++j)
           *rpc.add_publish() = flooder.signed_message(kBlocks, 500, i * kPerRpc + j + 1);
         ASSERT_TRUE(flooder.send(rpc));
       }
     },
     nullptr},
    {"messages with bad signatures",
     {},
     nullptr,
     [](Arena& a) {
       HostilePeer& forger = a.add();
       ASSERT_TRUE(forger.connect(a.node.address()));
       for (std::uint64_t i = 0; i < 100000; ++i) {
         gpb::RPC rpc;
         auto* message = rpc.add_publish();
         *message = forger.signed_message(kBlocks, 64, i + 1);
         message->mutable_signature()->at(0) ^= 1;
         if (!forger.send(rpc)) break;  // disconnected, as it should be
       }
     },
     [](Arena& a) { return "Disconnecting peer " + a.peers[0]->id() + ": too many messages with a bad signature"; }},
    // The stream it keeps open means the connection is never idle: what
    // closes it is the 30 s no-progress rule on the node's pongs.
    {"2 million yamux pings never read",
     {},
     [](Arena& a) {
       a.pinger = std::make_unique<PingingPeer>(Multiaddr::parse(a.node.address()).value());
       ASSERT_TRUE(a.pinger->upgrade());
       ASSERT_TRUE(a.pinger->open_stream(kMeshsub[0]));
     },
     [](Arena& a) {
       a.pinger->ping(
           2'000'000, [&] { return a.stop.load(); }, 60s);
       // Leaving would close the connection from this side; it stays until
       // the node has closed it.
       while (!a.stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
     },
     [](Arena& a) { return "Connection closed with: " + a.pinger->id().to_base58(); },
     45s},
};

// One test per attack, so each runs alone in its own network within its own minute.
class HostilePeers : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { VL_REQUIRE_JS_PEER(); }
};

// Samples the node's RSS until stopped and keeps the highest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max<std::size_t>(peak_, rss_of(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::size_t peak() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<std::size_t> peak_{0};
  std::jthread thread_;
};

TEST_P(HostilePeers, MemoryStaysBoundedAndAnHonestPeerGetsItsTransactionThrough) {
  {
    const Attack& attack = kAttacks[GetParam()];
    SCOPED_TRACE(attack.name);
    const auto started = std::chrono::steady_clock::now();
    // Instrumented builds keep freed memory in quarantine and start larger:
    // the limits are the release build's, moved by how much larger this
    // build's node starts.
    vl::test::Env env = kNetworkDebug;
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "quarantine_size_mb=4";
    GossipNode node(attack.node_args, env);
    ASSERT_FALSE(node.address().empty());
    const pid_t pid = node.process().pid();
    const std::size_t at_start = rss_of(pid);
    const std::size_t slack = at_start > 22 * kMiB ? at_start - 22 * kMiB : 0;
    const std::size_t during_limit = 200 * kMiB + slack;
    const std::size_t after_limit = 64 * kMiB + slack;

    Arena arena(node);
    RssSampler sampler(pid);
    if (attack.prepare) {
      ASSERT_NO_FATAL_FAILURE(attack.prepare(arena));
    }
    std::jthread flood;
    if (attack.flood) flood = std::jthread([&] { attack.flood(arena); });

    Js js;
    ASSERT_NO_FATAL_FAILURE(js.join(node, kTransactions));
    const velmora::Transaction tx = vl::test::signed_tx(vl::test::fixed_key(3), vl::test::TxSpec().to("r").amount(5));
    const std::string text = tx.to_json();
    const std::string tx_id = "honest-" + std::to_string(GetParam());
    json payload = {{"tx_id", tx_id},
                    {"origin_id", "js"},
                    {"data", std::vector<std::uint8_t>(text.begin(), text.end())},
                    {"timestamp", 1},
                    {"signature", json::array()}};
    js.publish(kTransactions, json{{"Transaction", payload}}.dump(), "tx", node.id());
    EXPECT_TRUE(node.logged("Received transaction " + tx_id + " from peer " + js.id(), 30s));
    EXPECT_TRUE(node.logged("Transaction accepted into mempool", 30s)) << node.out().substr(0, 4000);
    if (attack.expected_line) {
      EXPECT_TRUE(node.logged(attack.expected_line(arena), attack.line_deadline));
    }

    arena.stop = true;
    if (flood.joinable()) flood.join();
    const std::size_t peak = sampler.peak();
    if (kRssMeaningful) {
      EXPECT_LT(peak, during_limit) << "peak RSS " << peak / kMiB << " MiB";
    }
    arena.leave();
    std::size_t after = rss_of(pid);
    // Messages stay in the message cache for five heartbeats (50 s) after
    // they came, and their ids for a minute, so what a flood of valid ones
    // used can only go after that. "Came" is when the node read them, which
    // on a loaded machine trails the flood's end by many seconds: the wait
    // leaves room for that backlog and ends as soon as the memory is back.
    if (kRssMeaningful) {
      vl::test::wait_until(
          [&] {
            after = rss_of(pid);
            return after < after_limit;
          },
          120s, std::chrono::milliseconds(200));
      EXPECT_LT(after, after_limit) << "RSS after " << after / kMiB << " MiB";
    }
    EXPECT_TRUE(node.process().running());
    std::printf(
        "[ rss ] %s: start %zu MiB, peak %zu MiB, after %zu MiB, %lld s\n", attack.name, at_start / kMiB, peak / kMiB,
        after / kMiB,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeers, ::testing::Range<std::size_t>(0, std::size(kAttacks)));

}  // namespace
}  // namespace velmora::p2p::test
