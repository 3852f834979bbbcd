#include "network/p2p_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/debug_string.h"
#include "common/ed25519.h"
#include "common/log.h"
#include "common/overloaded.h"
#include "common/spawn.h"
#include "network/gossipsub/gossipsub.h"
#include "network/log_target.h"
#include "network/mdns/mdns_service.h"
#include "network/message_handler.h"
#include "network/network_events.h"
#include "network/p2p/swarm.h"

namespace velmora::network {

namespace asio = boost::asio;
namespace log = vl::log;
namespace gossipsub = p2p::gossipsub;

namespace {

// Messages wait in the gossip layer's own queue instead, which then holds
// reading from peers, and mDNS events past theirs in the mDNS service, which
// then stops reading answers. The swarm events' budget is for listening
// addresses: connection events pass it, bounded by the swarm's connection
// limit, and connection errors are not queued at all.
constexpr std::size_t kQueuedMessages = 16;
constexpr std::size_t kQueuedSwarmEvents = 4096;
constexpr std::size_t kQueuedDiscoveryEvents = 4096;

std::string debug_text(const p2p::P2pError& error) {
  return fmt::format("P2pError {{ kind: {}, message: {} }}", p2p::to_string(error.kind),
                     vl::debug_quote(error.message));
}

// A listener on 0.0.0.0 is reachable at each interface's address, which is
// what an operator needs to see.
std::vector<p2p::Multiaddr> reachable_addresses(const p2p::Multiaddr& bound) {
  const auto& parts = bound.components();
  if (parts.empty() || parts[0].protocol != p2p::Protocol::Ip4 || parts[0].value != "0.0.0.0") return {bound};
  std::vector<p2p::Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {bound};
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    std::vector<p2p::Component> with_host = parts;
    with_host[0].value = text;
    out.emplace_back(std::move(with_host));
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace

// Reputations of connected peers as the event loop last left them, for the
// swarm, which ranks connections on its own strand when it must close some.
class ReputationMirror {
 public:
  void update(const p2p::PeerId& peer, const PeerTable& table) {
    const PeerInfo* info = table.find(peer);
    const std::lock_guard lock(mutex_);
    if (info != nullptr && table.connected(peer)) {
      values_[peer] = info->reputation;
    } else {
      values_.erase(peer);
    }
  }
  std::int64_t get(const p2p::PeerId& peer) const {
    const std::lock_guard lock(mutex_);
    const auto it = values_.find(peer);
    return it == values_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<p2p::PeerId, std::int32_t> values_;
};

// The swarm and the gossip layer on it, shared between the loop and the task
// that moves gossip messages into the loop's events. Gossip goes first: it
// must not outlive the swarm it is built on.
struct P2pNetwork::Stack {
  std::unique_ptr<p2p::Swarm> swarm;
  std::unique_ptr<gossipsub::Gossipsub> gossip;
  std::unique_ptr<p2p::mdns::MdnsService> mdns;
  std::shared_ptr<NetworkEvents> events =
      std::make_shared<NetworkEvents>(kQueuedMessages, kQueuedSwarmEvents, kQueuedDiscoveryEvents);
  std::shared_ptr<ReputationMirror> reputations = std::make_shared<ReputationMirror>();
  // Taken before the bootstrap dials start, so the loop sees their
  // connections even when they complete before it runs.
  p2p::Swarm::Subscription subscription;

  ~Stack() {
    subscription.reset();
    mdns.reset();
    gossip.reset();
    swarm.reset();
  }
};

P2pNetwork::P2pNetwork(std::shared_ptr<Stack> stack, P2pConfig config, std::string node_id, std::uint64_t number)
    : stack_(std::move(stack)), config_(std::move(config)), node_id_(std::move(node_id)), number_(number) {
  gossipsub::Gossipsub* gossip = stack_->gossip.get();
  peer_table_ = std::make_unique<PeerTable>(config_.max_peers,
                                            [gossip](const p2p::PeerId& peer) { gossip->remove_explicit_peer(peer); });
}

P2pNetwork::P2pNetwork(P2pNetwork&&) noexcept = default;
P2pNetwork& P2pNetwork::operator=(P2pNetwork&&) noexcept = default;
P2pNetwork::~P2pNetwork() = default;

const p2p::PeerId& P2pNetwork::local_peer_id() const { return stack_->swarm->local_peer_id(); }

asio::awaitable<vl::Result<P2pNetwork, std::string>> P2pNetwork::with_config(asio::io_context& io, P2pConfig config,
                                                                             std::string node_id,
                                                                             std::uint64_t number) {
  auto identity = vl::ed25519::SigningKey::generate();
  const p2p::PeerId local = p2p::PeerId::from_public_key(identity.public_key());
  log::info(kTarget, fmt::format("Local node P2P Identity: {}", local.to_base58()));

  p2p::SwarmConfig swarm_config;
  swarm_config.idle_timeout = std::chrono::seconds(config.idle_timeout_secs);
  gossipsub::GossipsubConfig gossip_config;
  gossip_config.heartbeat_interval = std::chrono::seconds(config.heartbeat_secs);

  auto stack = std::make_shared<Stack>();
  stack->swarm = std::make_unique<p2p::Swarm>(io, std::move(identity), swarm_config);
  // Called on the swarm's strand only, so the flag needs no lock; one WARN
  // per run of dropped events.
  stack->subscription =
      stack->swarm->subscribe([events = stack->events, dropping = false](const p2p::SwarmEvent& event) mutable {
        const bool queued = events->push_swarm_event(event);
        if (!queued && !dropping) log::warn(kTarget, "Dropping connection events: the network loop is behind");
        dropping = !queued;
      });
  stack->gossip = std::make_unique<gossipsub::Gossipsub>(*stack->swarm, gossip_config);
  stack->gossip->set_peer_value(
      [reputations = stack->reputations](const p2p::PeerId& peer) { return reputations->get(peer); });
  auto mdns = p2p::mdns::MdnsService::create(
      io, local, p2p::mdns::MdnsConfig{},
      [events = stack->events](p2p::mdns::MdnsEvent event) { return events->push_discovery_event(std::move(event)); });
  if (!mdns) co_return vl::Err(fmt::format("Valid mdns config: {}", mdns.error()));
  stack->mdns = std::move(mdns).value();
  for (const std::string& topic : {config.network_id, config.network_id + "-sync", config.network_id + "-tx"}) {
    auto subscribed = stack->gossip->subscribe(topic);
    if (!subscribed) co_return vl::Err(std::move(subscribed).error().message);
  }

  P2pNetwork network(std::move(stack), std::move(config), std::move(node_id), number);
  for (const std::string& text : network.config_.bootstrap_peers) {
    auto address = p2p::Multiaddr::parse(text);
    if (!address) {
      log::warn(kTarget, fmt::format("Invalid bootstrap address '{}': {}", text, address.error().message));
      continue;
    }
    log::info(kTarget, fmt::format("Dialing bootstrap peer: {}", address->to_string()));
    // A /p2p component is checked against the peer that answers.
    auto dialled = co_await network.stack_->swarm->dial(*address);
    if (!dialled) log::warn(kTarget, fmt::format("Failed to dial bootstrap peer: {}", dialled.error().message));
  }
  co_return network;
}

namespace {

// Moves validated gossip messages into the loop's events, one at a time.
asio::awaitable<void> pump_messages(std::shared_ptr<P2pNetwork::Stack> stack) {
  while (auto message = co_await stack->gossip->next_message())
    co_await stack->events->push_message(std::move(*message));
}

asio::awaitable<void> handle_mdns_event(const p2p::mdns::MdnsEvent& event, P2pNetwork::Stack& stack, PeerTable& table) {
  if (const auto* expired = std::get_if<p2p::mdns::MdnsExpired>(&event)) {
    for (const auto& [peer, address] : expired->peers) {
      log::warn(kTarget, fmt::format("mDNS peer expired: {} at {}", peer.to_base58(), address.to_string()));
      table.mdns_expired(peer);
    }
    co_return;
  }
  for (const auto& [peer, address] : std::get<p2p::mdns::MdnsDiscovered>(event).peers) {
    log::info(kTarget, fmt::format("mDNS discovered peer: {} at {}", peer.to_base58(), address.to_string()));
    if (!table.mdns_discovered(peer, address)) continue;
    stack.gossip->add_explicit_peer(peer);
    if (table.connected(peer)) continue;
    // Named, not a temporary: g++ 12 ends temporaries inside a co_await
    // expression too early, and the dial would read freed memory.
    p2p::Multiaddr target = address.with(p2p::Component{p2p::Protocol::P2p, peer.to_base58()});
    auto dialled = co_await stack.swarm->dial(std::move(target));
    if (!dialled)
      log::debug(kTarget,
                 fmt::format("Dial of discovered peer {} refused: {}", peer.to_base58(), dialled.error().message));
  }
}

}  // namespace

void P2pNetwork::prune_low_reputation_peers() { peer_table_->prune_low_reputation_peers(); }

asio::awaitable<void> P2pNetwork::run(P2pNetwork network, std::uint16_t port, BlockChannel::Sender block_tx,
                                      TransactionChannel::Sender transaction_tx) {
  const auto address = p2p::Multiaddr::parse(fmt::format("/ip4/0.0.0.0/tcp/{}", port));
  if (!address) {
    log::error(kTarget, fmt::format("Invalid listen address: {}", address.error().message));
    co_return;
  }
  std::shared_ptr<Stack> stack = network.stack_;
  PeerTable& table = *network.peer_table_;
  const std::shared_ptr<NetworkEvents> events = stack->events;
  auto listening = co_await stack->swarm->listen(*address);
  if (!listening) log::error(kTarget, fmt::format("Failed to bind to port: {}", debug_text(listening.error())));
  if (listening) stack->mdns->set_addresses(reachable_addresses(*listening));
  stack->mdns->start();
  log::info(kTarget, fmt::format("P2P network started with {} bootstrap peers, max_peers={}",
                                 network.config_.bootstrap_peers.size(), network.config_.max_peers));
  vl::spawn(co_await asio::this_coro::executor, pump_messages(stack), vl::TaskKind::essential, "P2P message pump");

  for (;;) {
    NetworkEvent event = co_await events->next();
    if (auto* message = std::get_if<gossipsub::GossipMessage>(&event)) {
      const p2p::PeerId from = message->propagation_source;
      co_await handle_network_message(std::move(message->propagation_source), std::move(message->data), table, block_tx,
                                      transaction_tx);
      stack->reputations->update(from, table);
      continue;
    }
    if (auto* found = std::get_if<p2p::mdns::MdnsEvent>(&event)) {
      co_await handle_mdns_event(*found, *stack, table);
      continue;
    }
    std::visit(vl::Overloaded{
                   [&](const p2p::ConnectionEstablished& e) {
                     log::debug(kTarget, fmt::format("Connection established with: {}", e.peer.to_base58()));
                     table.connection_established(e.peer);
                     stack->reputations->update(e.peer, table);
                   },
                   [&](const p2p::ConnectionClosed& e) {
                     log::debug(kTarget, fmt::format("Connection closed with: {}", e.peer.to_base58()));
                     table.connection_closed(e.peer);
                     stack->reputations->update(e.peer, table);
                   },
                   [&](const p2p::NewListenAddress& e) {
                     for (const auto& shown : reachable_addresses(e.address)) {
                       log::info(kTarget, fmt::format("Velmora P2P listening on: {}", shown.to_string()));
                     }
                   },
                   [](const auto&) {},
               },
               std::get<p2p::SwarmEvent>(event));
  }
}

}  // namespace velmora::network
