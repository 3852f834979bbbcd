// What a hand-made peer (hand_made_peer.h) sees of the gossip streams a node
// opens to it, and how it answers each: takes it, resets it, refuses both
// protocol ids, or never answers. Shared by the gossip tests and the benches
// that play such peers against a running node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "network/gossipsub/router.h"
#include "network/gossipsub/rpc_codec.h"
#include "network/p2p/multistream.h"
#include "network/p2p/yamux_frame.h"
#include "tests/support/hand_made_peer.h"

namespace velmora::p2p::test {

// How the peer answers one stream the node opens.
enum class StreamAnswer : std::uint8_t {
  Take,    // agrees to the first protocol id offered
  Reset,   // resets it at its opening, before any frame
  Refuse,  // "na" to every protocol id offered
  Ignore,  // never answers
};

class NodeStreams {
 public:
  struct Seen {
    MultistreamDecoder negotiation;
    StreamAnswer answer = StreamAnswer::Take;
    bool header_echoed = false;
    bool agreed = false;
    bool ended = false;        // reset or closed by the node
    std::size_t received = 0;  // Data bytes, negotiation included: what the window counts
    std::unique_ptr<gossipsub::RpcFrameReader> frames = std::make_unique<gossipsub::RpcFrameReader>(1 << 20);
    std::set<std::string> subscribed;    // what the node said it subscribes to here
    std::vector<std::string> published;  // the data of messages sent here
  };

  // The answer to the node's `nth` stream (from 0); every stream is taken
  // unless set.
  std::function<StreamAnswer(std::size_t nth)> answer = [](std::size_t) { return StreamAnswer::Take; };

  // Takes the node's plaintext; what the peer must answer goes to `answers`.
  // False when the node sent what no node should.
  bool feed(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& answers) {
    pending_.insert(pending_.end(), plain.begin(), plain.end());
    if (!muxer_agreed_) {
      muxer_.feed(pending_);
      pending_.clear();
      while (echoes_ < 2) {
        auto message = muxer_.next();
        if (!message) return false;
        if (!message->has_value()) return true;
        ++echoes_;
      }
      muxer_agreed_ = true;
      pending_ = muxer_.take_remaining();
    }
    while (pending_.size() >= yamux::kHeaderSize) {
      auto header =
          yamux::decode_header(std::span<const std::uint8_t, yamux::kHeaderSize>(pending_.data(), yamux::kHeaderSize));
      if (!header) return false;
      const std::size_t payload = header->type == yamux::FrameType::Data ? header->length : 0;
      if (pending_.size() < yamux::kHeaderSize + payload) return true;
      if (!on_frame(*header, std::span<const std::uint8_t>(pending_.data() + yamux::kHeaderSize, payload), answers)) {
        return false;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(yamux::kHeaderSize + payload));
    }
    return true;
  }

  // Whether some stream holds `holds`.
  bool any(const std::function<bool(const Seen&)>& holds) const {
    for (const auto& [id, seen] : streams) {
      if (holds(seen)) return true;
    }
    return false;
  }
  // Whether a message with `data` came on some stream.
  bool got(const std::string& data) const {
    return any([&](const Seen& s) {
      for (const auto& p : s.published) {
        if (p == data) return true;
      }
      return false;
    });
  }

  std::vector<std::uint32_t> opened;  // the node's streams, in the order it opened them
  std::map<std::uint32_t, Seen> streams;
  std::size_t pongs = 0;  // answers to the peer's pings

 private:
  bool on_frame(const yamux::FrameHeader& h, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& answers) {
    if (h.type == yamux::FrameType::Ping) {
      if ((h.flags & yamux::kAck) != 0) ++pongs;
      if (h.flags == yamux::kSyn) {
        const auto pong = yamux::encode_header({yamux::FrameType::Ping, yamux::kAck, 0, h.length});
        answers.insert(answers.end(), pong.begin(), pong.end());
      }
      return true;
    }
    // Odd ids are the peer's own streams.
    if ((h.type != yamux::FrameType::Data && h.type != yamux::FrameType::WindowUpdate) || h.stream_id % 2 != 0) {
      return true;
    }
    auto& seen = streams[h.stream_id];
    if ((h.flags & yamux::kSyn) != 0) {
      seen.answer = answer(opened.size());
      opened.push_back(h.stream_id);
      if (seen.answer == StreamAnswer::Reset) {
        const auto reset = yamux::encode_header({yamux::FrameType::WindowUpdate, yamux::kRst, h.stream_id, 0});
        answers.insert(answers.end(), reset.begin(), reset.end());
        seen.ended = true;
      }
    }
    if ((h.flags & (yamux::kRst | yamux::kFin)) != 0) seen.ended = true;
    if (body.empty() || seen.answer == StreamAnswer::Reset || seen.answer == StreamAnswer::Ignore) return true;
    seen.received += body.size();
    if (!seen.agreed) {
      seen.negotiation.feed(body);
      for (;;) {
        auto message = seen.negotiation.next();
        if (!message) return false;
        if (!message->has_value()) return true;
        if (**message == kMultistreamProtocol) continue;
        std::vector<std::uint8_t> reply;
        if (!seen.header_echoed) reply = encode_multistream_message(kMultistreamProtocol);
        seen.header_echoed = true;
        const auto said = encode_multistream_message(seen.answer == StreamAnswer::Refuse ? kMultistreamNa : **message);
        reply.insert(reply.end(), said.begin(), said.end());
        const auto frame = HandMadePeer::data_frame(h.stream_id, yamux::kAck, reply);
        answers.insert(answers.end(), frame.begin(), frame.end());
        if (seen.answer == StreamAnswer::Refuse) continue;
        seen.agreed = true;
        seen.frames->feed(seen.negotiation.take_remaining());
        break;
      }
      if (!seen.agreed) return true;
    } else {
      seen.frames->feed(body);
    }
    for (;;) {
      auto item = seen.frames->next();
      if (!item) return false;
      if (!item->has_value()) return true;
      auto rpc = gossipsub::decode_rpc((*item)->frame);
      if (!rpc) return false;
      for (const auto& sub : rpc->subscriptions()) {
        if (sub.subscribe()) seen.subscribed.insert(sub.topic_id());
      }
      for (const auto& message : rpc->publish()) seen.published.push_back(message.data());
    }
  }

  MultistreamDecoder muxer_;
  int echoes_ = 0;
  bool muxer_agreed_ = false;
  std::vector<std::uint8_t> pending_;
};

// Reads what the node sends to `peer` for up to `slice`, answering as
// `seen` says (and granting no window). False when the connection ended or
// the node sent nonsense.
inline bool serve_node(HandMadePeer& peer, NodeStreams& seen, std::chrono::milliseconds slice) {
  auto plain = peer.receive(slice);
  if (!plain) return peer.open();
  std::vector<std::uint8_t> answers;
  if (!seen.feed(*plain, answers)) return false;
  return answers.empty() || peer.send(answers);
}

// Serves the node until `done` holds or `timeout` passes.
inline bool read_from_node(HandMadePeer& peer, NodeStreams& seen, const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!serve_node(peer, seen, std::chrono::milliseconds(20))) return false;
  }
  return done();
}

// The RPC a peer opens its gossip stream with: its subscription to each
// topic and, with `graft`, a GRAFT for each.
inline gossipsub::gpb::RPC subscription_to(const std::vector<std::string>& topics, bool graft = false) {
  gossipsub::gpb::RPC hello;
  for (const auto& topic : topics) {
    auto* sub = hello.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
    if (graft) hello.mutable_control()->add_graft()->set_topic_id(topic);
  }
  return hello;
}

}  // namespace velmora::p2p::test
