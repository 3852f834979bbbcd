// Gossipsub (meshsub 1.1 and 1.0) on our swarm: topic meshes kept by a
// heartbeat, IHAVE/IWANT gossip, GRAFT/PRUNE with backoffs, a message cache
// and a duplicate cache, flood publishing, no peer exchange. Every message is
// signed by its author and checked strictly (author, 8-byte sequence number,
// signature, key matching the author); anything else is dropped before the
// reader sees it. Valid messages are forwarded at once, without waiting for
// the reader.
//
// Built on a swarm, it serves the protocol ids of its config, opens its own
// stream on every new connection (some peers open theirs only in return) and
// sends our subscriptions there. While a peer stays connected it keeps trying
// to hold that stream, pausing between failed tries, and passes over only a
// connection on which the peer refused our protocol ids. All of its work runs on the swarm's strand;
// the public calls may be made from any thread and never block.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "network/gossipsub/config.h"
#include "network/gossipsub/message_id.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/swarm.h"

namespace velmora::p2p::gossipsub {

using TopicId = std::string;

// A validated message, as handed to the reader.
struct GossipMessage {
  MessageId id;
  // The peer that delivered it to us (not necessarily its author).
  PeerId propagation_source;
  // The author, whose signature was checked.
  PeerId source;
  std::uint64_t sequence_number = 0;
  TopicId topic;
  std::vector<std::uint8_t> data;
};

enum class GossipErrorKind : std::uint8_t {
  InvalidTopic,       // empty or over-long topic text
  MessageTooLarge,    // the signed message would pass max_transmit_size
  Duplicate,          // the same data was published or seen within the duplicate-cache time
  InsufficientPeers,  // nobody subscribed to the topic to send it to
  Stopped,            // the gossip layer is shut down
};

struct GossipError {
  GossipErrorKind kind;
  std::string message;
};

class Gossipsub {
 public:
  // Registers the protocol handlers and the connection events on `swarm`,
  // which must outlive this object. Starts the heartbeat.
  Gossipsub(Swarm& swarm, GossipsubConfig config = {});
  // Stops the heartbeat, closes our streams and ends next_message(); never blocks.
  ~Gossipsub();
  Gossipsub(const Gossipsub&) = delete;
  Gossipsub& operator=(const Gossipsub&) = delete;

  // Joins `topic` and announces it to every peer. False when already subscribed.
  vl::Result<bool, GossipError> subscribe(const TopicId& topic);
  // Leaves `topic` (PRUNE to its mesh, with the unsubscribe backoff). False
  // when not subscribed.
  vl::Result<bool, GossipError> unsubscribe(const TopicId& topic);

  // Explicit peers get every message of our topics and are never part of a
  // mesh; a GRAFT from them is refused. We cannot dial them by id, so keeping
  // them connected is the caller's business.
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  // When the swarm must close connections for room, peers in one of our
  // meshes are kept before all others; among those, `value` (higher is kept
  // longer, a reputation say) decides. It is called on the swarm's strand and
  // must be safe there.
  void set_peer_value(std::function<std::int64_t(const PeerId&)> value);

  // Signs `data` with the swarm's identity and sends it to every known peer
  // of `topic` (flood publishing) or to its fanout. Returns the message id.
  boost::asio::awaitable<vl::Result<MessageId, GossipError>> publish(TopicId topic, std::vector<std::uint8_t> data);

  // The next validated message, in arrival order, or nullopt once stopped.
  // One reader at a time.
  boost::asio::awaitable<std::optional<GossipMessage>> next_message();

  // What we know, for tests and status output.
  boost::asio::awaitable<std::vector<PeerId>> mesh_peers(TopicId topic) const;
  // Peers that told us they subscribe to `topic`.
  boost::asio::awaitable<std::vector<PeerId>> topic_peers(TopicId topic) const;
  // Peers we keep anything for (a connection we count, our stream or its
  // open, the router's record), in id order. A peer leaves once the close of
  // its last connection is seen, or once the swarm says it has none.
  boost::asio::awaitable<std::vector<PeerId>> known_peers() const;
  // Bytes of frames waiting for our stream to `peer`, charged to its budget.
  boost::asio::awaitable<std::size_t> waiting_bytes(PeerId peer) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::p2p::gossipsub
