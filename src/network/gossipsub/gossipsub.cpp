#include "network/gossipsub/gossipsub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/async/channel.h"
#include "common/log.h"
#include "common/memory_release.h"
#include "common/spawn.h"
#include "network/gossipsub/router.h"
#include "network/gossipsub/rpc_codec.h"

namespace velmora::p2p::gossipsub {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxTopicLength = 1024;
// How often a paused reader looks at its peer's budget again, and how often
// the budgets are checked for peers to disconnect and memory to hand back.
constexpr auto kBudgetPoll = std::chrono::milliseconds(50);
constexpr auto kBudgetCheck = std::chrono::milliseconds(500);
// Roughly what one remembered message id holds: its number in the lookup's
// node and bucket and in the expiry order. Only weighs whether a trim is worth it.
constexpr std::size_t kSeenIdBytes = 56;

vl::Result<void, GossipError> check_topic(const TopicId& topic) {
  if (topic.empty() || topic.size() > kMaxTopicLength) {
    return vl::Err(GossipError{GossipErrorKind::InvalidTopic, "invalid topic"});
  }
  return {};
}

}  // namespace

struct Gossipsub::Impl : std::enable_shared_from_this<Gossipsub::Impl> {
  Impl(Swarm& s, GossipsubConfig cfg)
      : swarm(&s),
        strand(s.executor()),
        config(cfg),
        router(cfg, s.identity()),
        heartbeat_timer(strand),
        budget_timer(strand),
        received(vl::async::Channel<GossipMessage>::make(std::max<std::size_t>(cfg.received_queue_capacity, 1))) {}

  // A frame waiting for a peer's stream; its bytes are charged to the
  // peer's budget until the stream takes it.
  struct QueuedFrame {
    Bytes bytes;
    bool gossip = false;  // IHAVE or forwarded messages, dropped first
  };
  // Our outbound stream to one peer and what waits to be written on it.
  struct OutPeer {
    std::shared_ptr<Stream> stream;
    // Whether a frame went out on `stream`: one the peer ends before that is
    // a failed try, not a stream that served.
    bool stream_used = false;
    // The try or the pause this slot waits for, 0 for none. A try or pause
    // that finds another number here when it ends was overtaken (the peer
    // left and came back, or a new connection cut the pause short), and
    // what it brings is not ours to keep.
    std::uint64_t attempt = 0;
    bool pausing = false;
    std::shared_ptr<asio::steady_timer> pause;
    // Tries that failed since our last stream carried a frame.
    std::size_t failed_tries = 0;
    // The connection of the last try; the next starts after it, so retries
    // move round the peer's connections.
    std::uint64_t last_tried = 0;
    // The connection the running try went to, once known.
    std::optional<std::uint64_t> trying_on;
    // A connection that came while a try was running, tried at once should
    // that one fail.
    std::optional<std::uint64_t> next_on;
    // A try failed and no stream was opened since: little may wait.
    bool failing = false;
    std::size_t waiting_bytes = 0;
    bool writing = false;
    std::deque<QueuedFrame> queue;
  };

  // The swarm is reached only under this lock, so the destructor can cut the
  // link while tasks of ours are still about.
  std::mutex swarm_mutex;
  Swarm* swarm;
  asio::any_io_executor strand;
  GossipsubConfig config;
  Swarm::Subscription events;
  // Topics as the callers see them, for the synchronous answer of subscribe().
  std::mutex topics_mutex;
  std::set<TopicId> topics;
  std::mutex value_mutex;
  std::function<std::int64_t(const PeerId&)> peer_value;

  // Strand only.
  Router router;
  asio::steady_timer heartbeat_timer;
  asio::steady_timer budget_timer;
  // Since when a peer has been over its byte budget.
  std::map<PeerId, std::chrono::steady_clock::time_point> over_since;
  // Bytes read from peers since memory was last handed back.
  std::size_t read_since_release = 0;
  // Bytes the heartbeats freed since memory was last handed back.
  std::size_t trim_owed = 0;
  bool read_this_tick = false;
  std::pair<vl::async::Channel<GossipMessage>::Sender, vl::async::Channel<GossipMessage>::Receiver> received;
  // The connections of each peer, by id. A peer's stream can reach us before
  // the event for its connection does, and both may add the connection.
  std::map<PeerId, std::set<std::uint64_t>> connections;
  std::uint64_t next_open = 1;
  std::map<PeerId, OutPeer> out;
  // Connections whose peer answered "na" to every protocol id we offered on
  // them; no stream is opened there until it shows gossip after all.
  std::set<std::uint64_t> refused;
  std::map<PeerId, std::shared_ptr<Stream>> inbound;
  bool stopped = false;

  static auto now() { return std::chrono::steady_clock::now(); }

  void start() {
    std::weak_ptr<Impl> weak = shared_from_this();
    events = swarm->subscribe([weak](const SwarmEvent& event) {
      if (auto self = weak.lock()) self->on_event(event);
    });
    for (const auto& protocol : config.protocol_ids) {
      swarm->set_protocol_handler(protocol, [weak](std::shared_ptr<Stream> stream) {
        auto self = weak.lock();
        if (!self || !self->adopt(stream)) {
          stream->reset();
          return;
        }
        // Counted above, not in the reader: co_spawn may run the reader's
        // first step at once or post it, and a close between the post and
        // that step would otherwise find nothing to remove and leave the
        // connection counted for good.
        vl::spawn(self->strand, self->read_loop(std::move(stream)), vl::TaskKind::connection,
                  "gossipsub stream reader");
      });
    }
    swarm->set_peer_value([weak](const PeerId& peer) -> std::int64_t {
      auto self = weak.lock();
      if (!self || self->stopped) return 0;
      // Mesh peers carry our topics; anything the caller adds ranks within.
      constexpr std::int64_t kInMesh = std::int64_t{1} << 40;
      std::int64_t value = self->router.in_any_mesh(peer) ? kInMesh : 0;
      const std::lock_guard lock(self->value_mutex);
      if (self->peer_value) value += self->peer_value(peer);
      return value;
    });
    vl::spawn(strand, heartbeat_loop(), vl::TaskKind::essential, "gossipsub heartbeat");
    vl::spawn(strand, budget_loop(), vl::TaskKind::essential, "gossipsub byte budgets");
  }

  void stop() {
    // The swarm calls our stream handler under its own lock, and the reader
    // that handler starts may take swarm_mutex: so the link is cut under our
    // lock and the swarm is told only once it is let go. The swarm outlives
    // us, so the pointer stays good here.
    Swarm* cut = nullptr;
    {
      const std::lock_guard lock(swarm_mutex);
      cut = std::exchange(swarm, nullptr);
    }
    if (cut != nullptr) {
      for (const auto& protocol : config.protocol_ids) cut->remove_protocol_handler(protocol);
      cut->set_peer_value(nullptr);
    }
    events.reset();
    asio::post(strand, [self = shared_from_this()]() {
      self->stopped = true;
      self->heartbeat_timer.cancel();
      self->budget_timer.cancel();
      for (auto& [peer, o] : self->out) {
        if (o.stream) o.stream->close_write();
      }
      for (auto& [peer, s] : self->inbound) s->reset();
      self->out.clear();
      self->inbound.clear();
      self->received.first.release();
    });
  }

  void on_event(const SwarmEvent& event) {
    if (stopped) return;
    if (const auto* up = std::get_if<ConnectionEstablished>(&event)) {
      auto& ids = connections[up->peer];
      const bool first = ids.empty();
      ids.insert(up->connection_id);
      if (first) router.add_peer(up->peer, up->endpoint == Endpoint::Dialer);
      try_now(up->peer, up->connection_id);
      if (first) flush();
    } else if (const auto* down = std::get_if<ConnectionClosed>(&event)) {
      refused.erase(down->connection_id);
      auto it = connections.find(down->peer);
      if (it == connections.end() || it->second.erase(down->connection_id) == 0) return;
      if (it->second.empty()) {
        connections.erase(it);
        forget_peer(down->peer);
        inbound.erase(down->peer);
        return;
      }
      auto o = out.find(down->peer);
      if (o == out.end()) return;
      if (o->second.next_on == down->connection_id) o->second.next_on.reset();
      if (o->second.stream && o->second.stream->connection_id() == down->connection_id) {
        // Our stream went with that connection; open one on another at once,
        // as it is no fault of the peer's streams. A writer waiting on it
        // ends once it sees the slot changed, leaving its flag set, so the
        // flag goes with the stream here.
        o->second.stream.reset();
        o->second.writing = false;
        retry_now(down->peer);
      }
    }
  }

  // A new connection of the peer, or a gossip stream it opened: a try starts
  // there at once unless we hold a stream, cutting a pause short and starting
  // the pauses over. While another try runs, this one waits for its failure.
  void try_now(const PeerId& peer, std::uint64_t connection_id) {
    auto& o = out[peer];
    if (o.stream) return;
    o.failed_tries = 0;
    if (o.attempt != 0 && !o.pausing) {
      if (o.trying_on != connection_id) o.next_on = connection_id;
      return;
    }
    begin_try(peer, connection_id);
  }

  // Another try at once, on any connection, for a stream that served.
  void retry_now(const PeerId& peer) {
    auto& o = out[peer];
    if (o.stream || (o.attempt != 0 && !o.pausing)) return;
    o.failed_tries = 0;
    begin_try(peer, std::nullopt);
  }

  // Connections of `peer` on which it refused our gossip.
  std::vector<std::uint64_t> refused_of(const PeerId& peer) const {
    std::vector<std::uint64_t> out_ids;
    if (auto it = connections.find(peer); it != connections.end()) {
      for (const auto id : it->second) {
        if (refused.contains(id)) out_ids.push_back(id);
      }
    }
    return out_ids;
  }
  bool may_try(const PeerId& peer) const {
    auto it = connections.find(peer);
    return it != connections.end() && refused_of(peer).size() < it->second.size();
  }

  void begin_try(const PeerId& peer, std::optional<std::uint64_t> connection_id) {
    auto& o = out[peer];
    if (o.pause) o.pause->cancel();
    o.pause.reset();
    o.pausing = false;
    o.attempt = 0;
    o.trying_on = connection_id;
    if (connection_id) {
      refused.erase(*connection_id);
    } else if (!may_try(peer)) {
      return;
    }
    o.attempt = next_open++;
    vl::spawn(strand, try_task(peer, connection_id, o.attempt), vl::TaskKind::connection, "gossipsub stream open");
  }

  // The slot of a try or pause that is still current, or nullptr.
  OutPeer* current(const PeerId& peer, std::uint64_t ticket) {
    auto it = out.find(peer);
    if (stopped || it == out.end() || it->second.attempt != ticket || !connections.contains(peer)) return nullptr;
    return &it->second;
  }

  awaitable<void> try_task(PeerId peer, std::optional<std::uint64_t> connection_id, std::uint64_t ticket) {
    auto self = shared_from_this();
    // The peer may have gone before this first step ran.
    const auto* at_start = current(peer, ticket);
    if (at_start == nullptr) co_return;
    std::uint64_t chosen = 0;
    if (connection_id) {
      chosen = *connection_id;
    } else {
      // The connections the swarm is asked about: if it answers that none is
      // open, those are gone.
      const auto asked = connections.at(peer);
      vl::Result<std::uint64_t, P2pError> found = vl::Err(P2pError{"stopped"});
      {
        std::unique_lock lock(swarm_mutex);
        if (swarm == nullptr) co_return;
        auto op = swarm->stream_connection(peer, refused_of(peer), at_start->last_tried);
        lock.unlock();
        found = co_await std::move(op);
      }
      auto* o = current(peer, ticket);
      if (o == nullptr) co_return;
      if (!found) {
        o->attempt = 0;
        if (found.error().kind == P2pErrorKind::NotConnected) {
          forget_connections(peer, asked);
        } else {
          failed_try(peer);
        }
        co_return;
      }
      chosen = *found;
      o->trying_on = chosen;
    }
    vl::Result<std::shared_ptr<Stream>, P2pError> opened = vl::Err(P2pError{"stopped"});
    {
      std::vector<std::string> protocols = config.protocol_ids;
      std::unique_lock lock(swarm_mutex);
      if (swarm == nullptr) co_return;
      auto op = swarm->open_stream_on(chosen, std::move(protocols));
      lock.unlock();
      opened = co_await std::move(op);
    }
    auto* o = current(peer, ticket);
    if (o == nullptr) {
      // Nobody writes on a stream we do not keep: the peer is told so at
      // once instead of holding it open until the connection ends.
      if (opened) {
        if (stopped) {
          (*opened)->close_write();
        } else {
          (*opened)->reset();
        }
      }
      co_return;
    }
    o->attempt = 0;
    o->trying_on.reset();
    o->last_tried = chosen;
    if (!opened) {
      // A connection without gossip is tried no more; the peer's others,
      // and any it opens later, still are.
      if (opened.error().kind == P2pErrorKind::Refused) {
        vl::log::debug("velmora::network", "Peer " + peer.to_base58() + " does not speak gossipsub");
        refused.insert(chosen);
        o->failing = true;
        fit_waiting(peer, *o, config.max_waiting_without_stream);
        // A connection that came meanwhile, else any the peer has not refused.
        begin_try(peer, std::exchange(o->next_on, std::nullopt));
        co_return;
      }
      // The swarm told its close before it answered, unless that came
      // before we heard of it: no event is left to remove it.
      if (opened.error().kind == P2pErrorKind::NotConnected) {
        forget_connections(peer, {chosen});
        co_return;
      }
      // Anything else (a reset, a stream limit, a slow negotiation, a
      // GoAway) may pass: try again later while the peer stays connected.
      failed_try(peer);
      co_return;
    }
    // Only the try in flight fills the slot, and none starts while it holds a
    // stream; should one be there all the same, the peer hears it go.
    if (o->stream) o->stream->reset();
    o->stream = std::move(*opened);
    o->stream_used = false;
    o->failing = false;
    o->next_on.reset();
    o->writing = false;  // a writer of an earlier stream ends at its next look
    write_next(peer);
  }

  // A try failed: little may wait for the peer from now on, and the next try
  // comes after a pause, or at once on a connection that came meanwhile.
  void failed_try(const PeerId& peer) {
    auto& o = out[peer];
    o.failing = true;
    fit_waiting(peer, o, config.max_waiting_without_stream);
    if (auto next = std::exchange(o.next_on, std::nullopt)) {
      o.failed_tries = 0;
      begin_try(peer, *next);
      return;
    }
    auto pause = config.reopen_delay;
    for (std::size_t i = 0; i < o.failed_tries && pause < config.max_reopen_delay; ++i) pause *= 2;
    pause = std::min(pause, config.max_reopen_delay);
    ++o.failed_tries;
    o.attempt = next_open++;
    o.pausing = true;
    o.pause = std::make_shared<asio::steady_timer>(strand, pause);
    std::weak_ptr<Impl> weak = shared_from_this();
    o.pause->async_wait([weak, peer, ticket = o.attempt](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto* slot = self->current(peer, ticket);
      if (slot == nullptr || !slot->pausing) return;
      self->begin_try(peer, std::nullopt);
    });
  }

  // Takes an inbound stream; false when stopped. Called by the swarm on its
  // strand, which is ours, while the stream's connection is still open: the
  // swarm hands a stream over only before its connection's close is told.
  bool adopt(const std::shared_ptr<Stream>& stream) {
    if (stopped) return false;
    const PeerId& peer = stream->peer();
    // The stream may come from a connection made before we were built, whose
    // event we never saw: count the connection, so its close is seen.
    auto& ids = connections[peer];
    const bool first = ids.empty();
    ids.insert(stream->connection_id());
    if (first) router.add_peer(peer, false);
    try_now(peer, stream->connection_id());
    // A second inbound stream from a peer replaces the first.
    if (auto it = inbound.find(peer); it != inbound.end() && it->second != stream) it->second->reset();
    inbound[peer] = stream;
    return true;
  }

  awaitable<void> read_loop(std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    const PeerId peer = stream->peer();
    RpcFrameReader frames(config.max_transmit_size);
    // The partial frame is charged to the peer while it is held.
    auto settle_partial = [&](std::size_t held) {
      if (connections.contains(peer)) router.budget().set_reading(peer, held);
    };
    for (;;) {
      // A peer over its budget is not read from until what it holds drains;
      // the budget loop disconnects it if that takes too long.
      while (!stopped && connections.contains(peer) && router.budget().over(peer)) {
        asio::steady_timer pause(strand, kBudgetPoll);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      auto bytes = co_await stream->read();
      if (stopped || !bytes || bytes->empty()) break;
      read_since_release += bytes->size();
      read_this_tick = true;
      frames.feed(*bytes);
      bool broken = false;
      for (;;) {
        auto item = frames.next();
        if (!item) {
          broken = true;
          break;
        }
        if (!item->has_value()) break;
        if ((*item)->event == FrameEvent::Skipped) continue;
        auto rpc = decode_rpc((*item)->frame);
        if (!rpc) continue;  // dropped; the stream stays
        // What is still buffered from a peer that has gone would bring it
        // back into the router, budget and all, with nothing to remove it.
        if (!connections.contains(peer)) {
          broken = true;
          break;
        }
        router.handle_rpc(peer, *rpc, now());
        flush();
        for (const auto& bad : router.take_misbehaving()) {
          disconnect(bad, "too many messages with a bad signature or form");
        }
        for (auto& message : router.take_delivered()) {
          // Waits while the reader is behind: gossip from this peer waits too.
          bool sent = false;
          if (!stopped) sent = co_await received.first.send(std::move(message));
          if (!sent) {
            broken = true;
            break;
          }
        }
        if (broken) break;
      }
      if (broken) {
        if (!stopped) stream->reset();
        break;
      }
      settle_partial(frames.buffered());
    }
    settle_partial(0);
    if (stopped) co_return;
    if (auto it = inbound.find(peer); it != inbound.end() && it->second == stream) inbound.erase(it);
  }

  void disconnect(const PeerId& peer, const std::string& why) {
    vl::log::debug("velmora::network", "Disconnecting peer " + peer.to_base58() + ": " + why);
    const std::lock_guard lock(swarm_mutex);
    if (swarm != nullptr) swarm->disconnect(peer);
  }

  // Drops connections of `peer` that the swarm says are gone. While others
  // remain, our stream is opened on one of them at once; without any, the
  // peer goes.
  void forget_connections(const PeerId& peer, const std::set<std::uint64_t>& gone) {
    for (const auto id : gone) refused.erase(id);
    auto it = connections.find(peer);
    if (it == connections.end()) return;
    for (const auto id : gone) it->second.erase(id);
    if (!it->second.empty()) {
      retry_now(peer);
      return;
    }
    connections.erase(it);
    forget_peer(peer);
    inbound.erase(peer);
  }

  // Drops what we kept for a peer that went; memory it held in bulk goes back
  // to the system.
  void forget_peer(const PeerId& peer) {
    out.erase(peer);
    over_since.erase(peer);
    vl::release_memory_after(router.remove_peer(peer));
  }

  // Disconnects peers that stay over their budget, and hands memory back
  // after a flood once reading has gone quiet.
  awaitable<void> budget_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      budget_timer.expires_after(kBudgetCheck);
      boost::system::error_code ec;
      co_await budget_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      const auto t = now();
      std::vector<PeerId> overdue;
      for (const auto& [peer, count] : connections) {
        if (!router.budget().over(peer)) {
          over_since.erase(peer);
          continue;
        }
        const auto since = over_since.try_emplace(peer, t).first->second;
        if (t - since >= config.over_budget_grace) overdue.push_back(peer);
      }
      for (const auto& peer : overdue) {
        over_since.erase(peer);
        disconnect(peer, "over its byte budget for " +
                             std::to_string(
                                 std::chrono::duration_cast<std::chrono::seconds>(config.over_budget_grace).count()) +
                             " s");
      }
      if (!read_this_tick && read_since_release > 0) {
        vl::release_memory_after(read_since_release);
        read_since_release = 0;
      }
      read_this_tick = false;
    }
  }

  awaitable<void> heartbeat_loop() {
    auto self = shared_from_this();
    auto delay = config.heartbeat_initial_delay;
    while (!stopped) {
      heartbeat_timer.expires_after(delay);
      boost::system::error_code ec;
      co_await heartbeat_timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      const std::size_t cached = router.cached_bytes();
      const std::size_t seen = router.seen_ids();
      router.heartbeat(now());
      flush();
      // Messages of a flood leave the cache a few heartbeats after it ends,
      // and their ids a minute after they came. The ids share pages with the
      // messages, so most of a flood's memory can only go back once the ids
      // have gone too; a trim refused as too soon after another is owed to
      // the next heartbeat.
      trim_owed += cached - std::min(cached, router.cached_bytes());
      trim_owed += (seen - std::min(seen, router.seen_ids())) * kSeenIdBytes;
      if (trim_owed >= vl::kWorthTrimmingBytes && vl::release_memory_after(trim_owed)) trim_owed = 0;
      delay = config.heartbeat_interval;
    }
  }

  void flush() {
    auto& budget = router.budget();
    for (auto& frame : router.take_outgoing_frames()) {
      const PeerId& peer = frame.peer;
      auto& o = out[peer];
      Bytes bytes = encode_rpc_frame(frame.rpc);
      // A peer whose last try failed gets no more than a little kept for it,
      // what it asked for included, until it takes a stream.
      const bool capped = o.failing && !o.stream;
      auto over_cap = [&] { return capped && o.waiting_bytes + bytes.size() > config.max_waiting_without_stream; };
      if (!frame.gossip) {
        // What the peer asked for goes before gossip it has not read yet.
        while ((!budget.fits(peer, bytes.size()) || o.queue.size() >= config.max_peer_queue || over_cap()) &&
               drop_gossip(peer, o)) {
        }
      }
      // A peer that does not read loses gossip first; what it asked for was
      // bounded by its budget when it was answered.
      if (o.queue.size() >= config.max_peer_queue || (frame.gossip && !budget.fits(peer, bytes.size())) || over_cap()) {
        continue;
      }
      budget.charge(peer, bytes.size());
      o.waiting_bytes += bytes.size();
      o.queue.push_back(QueuedFrame{std::move(bytes), frame.gossip});
      write_next(peer);
    }
  }

  // Drops the newest gossip frame queued for the peer, or with `any` the
  // newest frame; false when none is left.
  bool drop_gossip(const PeerId& peer, OutPeer& o, bool any = false) {
    for (auto it = o.queue.rbegin(); it != o.queue.rend(); ++it) {
      if (!it->gossip && !any) continue;
      router.budget().release(peer, it->bytes.size());
      o.waiting_bytes -= it->bytes.size();
      o.queue.erase(std::next(it).base());
      return true;
    }
    return false;
  }

  // Drops frames waiting for the peer, gossip first and newest first, until
  // at most `limit` bytes wait.
  void fit_waiting(const PeerId& peer, OutPeer& o, std::size_t limit) {
    while (o.waiting_bytes > limit && drop_gossip(peer, o)) {
    }
    while (o.waiting_bytes > limit && drop_gossip(peer, o, true)) {
    }
  }

  void write_next(const PeerId& peer) {
    auto it = out.find(peer);
    if (it == out.end() || !it->second.stream || it->second.writing || it->second.queue.empty()) return;
    it->second.writing = true;
    vl::spawn(strand, write_loop(peer, it->second.stream), vl::TaskKind::connection, "gossipsub stream writer");
  }

  awaitable<void> write_loop(PeerId peer, std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    for (;;) {
      auto it = out.find(peer);
      if (stopped || it == out.end() || it->second.stream != stream) co_return;
      if (it->second.queue.empty()) {
        it->second.writing = false;
        co_return;
      }
      Bytes frame = std::move(it->second.queue.front().bytes);
      it->second.queue.pop_front();
      it->second.waiting_bytes -= frame.size();
      router.budget().release(peer, frame.size());
      auto written = co_await stream->write(std::move(frame));
      auto again = out.find(peer);
      if (again == out.end() || again->second.stream != stream) co_return;
      if (!written) {
        again->second.stream.reset();
        again->second.writing = false;
        if (stopped || !connections.contains(peer)) co_return;
        // A stream the peer ended before it carried anything is a try that
        // failed; one that served is opened again at once.
        if (again->second.stream_used) {
          retry_now(peer);
        } else {
          failed_try(peer);
        }
        co_return;
      }
      if (!again->second.stream_used) {
        again->second.stream_used = true;
        again->second.failed_tries = 0;
      }
    }
  }
};

Gossipsub::Gossipsub(Swarm& swarm, GossipsubConfig config) : impl_(std::make_shared<Impl>(swarm, std::move(config))) {
  impl_->start();
}

Gossipsub::~Gossipsub() { impl_->stop(); }

vl::Result<bool, GossipError> Gossipsub::subscribe(const TopicId& topic) {
  if (auto r = check_topic(topic); !r) return vl::Err(r.error());
  {
    const std::lock_guard lock(impl_->topics_mutex);
    if (!impl_->topics.insert(topic).second) return false;
  }
  asio::post(impl_->strand, [impl = impl_, topic]() {
    if (impl->stopped) return;
    impl->router.subscribe(topic);
    impl->flush();
  });
  return true;
}

vl::Result<bool, GossipError> Gossipsub::unsubscribe(const TopicId& topic) {
  if (auto r = check_topic(topic); !r) return vl::Err(r.error());
  {
    const std::lock_guard lock(impl_->topics_mutex);
    if (impl_->topics.erase(topic) == 0) return false;
  }
  asio::post(impl_->strand, [impl = impl_, topic]() {
    if (impl->stopped) return;
    impl->router.unsubscribe(topic, Impl::now());
    impl->flush();
  });
  return true;
}

void Gossipsub::add_explicit_peer(const PeerId& peer) {
  asio::post(impl_->strand, [impl = impl_, peer]() { impl->router.add_explicit_peer(peer); });
}

void Gossipsub::set_peer_value(std::function<std::int64_t(const PeerId&)> value) {
  const std::lock_guard lock(impl_->value_mutex);
  impl_->peer_value = std::move(value);
}

void Gossipsub::remove_explicit_peer(const PeerId& peer) {
  asio::post(impl_->strand, [impl = impl_, peer]() { impl->router.remove_explicit_peer(peer); });
}

// The public awaitables take their own reference to the state at the call,
// so the Gossipsub object may go before they first run.
namespace {

awaitable<vl::Result<MessageId, GossipError>> publish_on(std::shared_ptr<Gossipsub::Impl> impl, TopicId topic,
                                                         std::vector<std::uint8_t> data) {
  if (auto r = check_topic(topic); !r) co_return vl::Err(r.error());
  std::optional<vl::Result<MessageId, GossipError>> out;
  auto run = [&]() -> awaitable<void> {
    if (impl->stopped) {
      out.emplace(vl::Err(GossipError{GossipErrorKind::Stopped, "gossip is stopped"}));
      co_return;
    }
    out.emplace(impl->router.publish(topic, data, std::chrono::steady_clock::now()));
    impl->flush();
  };
  co_await asio::co_spawn(impl->strand, std::move(run), use_awaitable);
  co_return std::move(*out);
}

awaitable<std::optional<GossipMessage>> receive_on(std::shared_ptr<Gossipsub::Impl> impl) {
  co_return co_await impl->received.second.receive();
}

awaitable<std::vector<PeerId>> mesh_of(std::shared_ptr<Gossipsub::Impl> impl, TopicId topic) {
  std::vector<PeerId> out;
  auto run = [&]() -> awaitable<void> {
    out = impl->router.mesh(topic);
    co_return;
  };
  co_await asio::co_spawn(impl->strand, std::move(run), use_awaitable);
  co_return out;
}

awaitable<std::vector<PeerId>> topic_peers_of(std::shared_ptr<Gossipsub::Impl> impl, TopicId topic) {
  std::vector<PeerId> out;
  auto run = [&]() -> awaitable<void> {
    out = impl->router.topic_peers(topic);
    co_return;
  };
  co_await asio::co_spawn(impl->strand, std::move(run), use_awaitable);
  co_return out;
}

awaitable<std::size_t> waiting_for(std::shared_ptr<Gossipsub::Impl> impl, PeerId peer) {
  std::size_t bytes = 0;
  auto run = [&]() -> awaitable<void> {
    if (auto it = impl->out.find(peer); it != impl->out.end()) bytes = it->second.waiting_bytes;
    co_return;
  };
  co_await asio::co_spawn(impl->strand, std::move(run), use_awaitable);
  co_return bytes;
}

awaitable<std::vector<PeerId>> known_peers_of(std::shared_ptr<Gossipsub::Impl> impl) {
  std::vector<PeerId> out;
  auto run = [&]() -> awaitable<void> {
    std::set<PeerId> known;
    for (const auto& [peer, ids] : impl->connections) known.insert(peer);
    for (const auto& [peer, o] : impl->out) known.insert(peer);
    for (const auto& peer : impl->router.peers()) known.insert(peer);
    out.assign(known.begin(), known.end());
    co_return;
  };
  co_await asio::co_spawn(impl->strand, std::move(run), use_awaitable);
  co_return out;
}

}  // namespace

awaitable<vl::Result<MessageId, GossipError>> Gossipsub::publish(TopicId topic, std::vector<std::uint8_t> data) {
  return publish_on(impl_, std::move(topic), std::move(data));
}

awaitable<std::optional<GossipMessage>> Gossipsub::next_message() { return receive_on(impl_); }

awaitable<std::vector<PeerId>> Gossipsub::mesh_peers(TopicId topic) const { return mesh_of(impl_, std::move(topic)); }

awaitable<std::vector<PeerId>> Gossipsub::topic_peers(TopicId topic) const {
  return topic_peers_of(impl_, std::move(topic));
}

awaitable<std::vector<PeerId>> Gossipsub::known_peers() const { return known_peers_of(impl_); }

awaitable<std::size_t> Gossipsub::waiting_bytes(PeerId peer) const { return waiting_for(impl_, std::move(peer)); }

}  // namespace velmora::p2p::gossipsub
