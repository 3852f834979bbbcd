// A well-behaved gossip peer on our own swarm, for the benches that run
// against a node: it dials the node, opens its gossip stream with its
// subscriptions (and GRAFTs), publishes signed messages there, and reads the
// stream the node opens back, counting the messages on it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ed25519.h"
#include "network/gossipsub/router.h"
#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "network/p2p/swarm.h"
#include "tests/support/swarm_fixture.h"

namespace velmora::bench {

class SwarmGossipPeer {
 public:
  SwarmGossipPeer() : swarm_(std::make_unique<p2p::Swarm>(pool_.io(), vl::ed25519::SigningKey::generate())) {
    for (const auto& protocol : kProtocols) {
      swarm_->set_protocol_handler(protocol, [this, received = received_](std::shared_ptr<p2p::Stream> stream) {
        boost::asio::co_spawn(pool_.io(), read_node(received, std::move(stream)), boost::asio::detached);
      });
    }
  }
  ~SwarmGossipPeer() {
    if (stream_) stream_->close_write();
    swarm_.reset();
  }

  // Dials `node`, waits for the connection, opens our gossip stream and
  // sends a SUBSCRIBE (with `graft`, a GRAFT too) for each topic. Empty when
  // done, else what failed.
  std::string connect(const p2p::Multiaddr& node, const std::vector<std::string>& topics, bool graft) {
    using p2p::test::run_blocking;
    if (auto dialled = run_blocking(pool_.io(), swarm_->dial(node)); !dialled) return dialled.error().message;
    // The dial returns before the swarm lists the connection it made.
    std::vector<p2p::PeerId> peers;
    for (int attempt = 0; attempt < 6000 && peers.empty(); ++attempt) {
      peers = run_blocking(pool_.io(), swarm_->connected_peers());
      if (peers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (peers.size() != 1) return "expected one connected peer, have " + std::to_string(peers.size());
    auto opened = run_blocking(pool_.io(), swarm_->open_stream(peers.front(), kProtocols));
    if (!opened) return "no gossip stream: " + opened.error().message;
    stream_ = *opened;
    p2p::gossipsub::gpb::RPC hello;
    for (const auto& topic : topics) {
      auto* sub = hello.add_subscriptions();
      sub->set_subscribe(true);
      sub->set_topic_id(topic);
      if (graft) hello.mutable_control()->add_graft()->set_topic_id(topic);
    }
    if (!write(p2p::gossipsub::encode_rpc_frame(hello))) return "the subscription was not written";
    return {};
  }

  // Writes RPC frames on our stream; false once it broke.
  bool write(std::vector<std::uint8_t> wire) {
    return static_cast<bool>(p2p::test::run_blocking(pool_.io(), stream_->write(std::move(wire))));
  }

  // A signed message on `topic`, as one RPC frame.
  std::vector<std::uint8_t> message_frame(const std::string& topic, const std::vector<std::uint8_t>& data) {
    p2p::gossipsub::gpb::RPC rpc;
    *rpc.add_publish() = p2p::gossipsub::sign_message(swarm_->identity(), topic, data, ++sequence_);
    return p2p::gossipsub::encode_rpc_frame(rpc);
  }
  bool publish(const std::string& topic, const std::string& data) {
    return write(message_frame(topic, std::vector<std::uint8_t>(data.begin(), data.end())));
  }

  // Messages that came on the node's streams to us, and whether one began
  // with `tag` (the first 64 bytes of each are kept).
  std::size_t received() const { return received_->count.load(); }
  bool got(const std::string& tag) const {
    const std::lock_guard lock(received_->mutex);
    for (const auto& head : received_->heads) {
      if (head.starts_with(tag)) return true;
    }
    return false;
  }

  inline static const std::vector<std::string> kProtocols{"/meshsub/1.1.0", "/meshsub/1.0.0"};

 private:
  // Shared with the readers, which may outlive the peer by a moment.
  struct Received {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::set<std::string> heads;
  };

  static boost::asio::awaitable<void> read_node(std::shared_ptr<Received> received,
                                                std::shared_ptr<p2p::Stream> stream) {
    p2p::gossipsub::RpcFrameReader frames(1 << 20);
    for (;;) {
      auto bytes = co_await stream->read();
      if (!bytes || bytes->empty()) co_return;
      frames.feed(*bytes);
      for (;;) {
        auto item = frames.next();
        if (!item) co_return;
        if (!item->has_value()) break;
        if ((*item)->event == p2p::gossipsub::FrameEvent::Skipped) continue;
        auto rpc = p2p::gossipsub::decode_rpc((*item)->frame);
        if (!rpc) continue;
        for (const auto& message : rpc->publish()) {
          ++received->count;
          const std::lock_guard lock(received->mutex);
          received->heads.insert(message.data().substr(0, 64));
        }
      }
    }
  }

  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  p2p::test::IoThreads pool_{2};
  std::unique_ptr<p2p::Swarm> swarm_;
  std::shared_ptr<p2p::Stream> stream_;
  std::uint64_t sequence_ = 0;
};

}  // namespace velmora::bench
