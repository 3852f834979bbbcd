// The Yamux session state machine: streams, flow-control windows, pings and
// GoAway, with no I/O. The connection feeds it the peer's bytes, sends what
// it queues, and asks it about streams.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/yamux_frame.h"

namespace velmora::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct Config {
  std::size_t max_streams = 512;
  // Every stream starts with this much credit in each direction, as the
  // protocol fixes; we never grant more, so a stream buffers at most this.
  std::uint32_t initial_window = 256 * 1024;
  // Our outgoing Data frames carry at most this much payload.
  std::uint32_t split_send_size = 16 * 1024;
  // Sum of all stream receive windows; with 512 streams of 256 KiB it is
  // never reached, but it caps what a connection may buffer.
  std::uint64_t connection_receive_window = 1024ull * 1024 * 1024;
};

class Session {
 public:
  enum class Role : std::uint8_t { Client, Server };  // clients use odd stream ids

  Session(Role role, Config config = {});

  // Feeds bytes from the peer. An error is a protocol violation: a GoAway is
  // queued and the connection must be closed once it is sent.
  vl::Result<void, P2pError> receive(std::span<const std::uint8_t> bytes);

  // Streams the peer opened since the last call.
  std::vector<std::uint32_t> take_inbound();
  // Frames to send, in order.
  std::vector<std::uint8_t> take_output();
  std::size_t pending_output() const { return output_.size(); }
  // Of that, the bytes queued in answer to the peer's own frames (pongs,
  // acknowledgements, refusals) since the output was last taken: what a peer
  // that sends but never reads makes us keep.
  std::size_t answer_output() const { return answer_output_; }

  // Opens a stream (WindowUpdate with SYN); fails after a GoAway or at the limit.
  vl::Result<std::uint32_t, P2pError> open_stream();
  // Queues as much of `data` as the send window allows and returns that count.
  std::size_t write(std::uint32_t id, std::span<const std::uint8_t> data);
  // Takes up to `max` buffered bytes and returns credit to the peer.
  std::vector<std::uint8_t> read(std::uint32_t id, std::size_t max);
  void close_write(std::uint32_t id);
  void reset(std::uint32_t id);
  void ping(std::uint32_t opaque);
  void go_away(GoAwayCode code);

  enum class StreamState : std::uint8_t {
    Open,   // may have data to read and may be written
    Gone,   // closed both ways and drained, or never existed
    Reset,  // reset by either side
  };
  StreamState state(std::uint32_t id) const;
  std::size_t readable(std::uint32_t id) const;
  bool remote_closed(std::uint32_t id) const;  // FIN received
  bool local_closed(std::uint32_t id) const;   // FIN sent
  std::uint32_t send_window(std::uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }
  bool remote_went_away() const { return remote_go_away_.has_value(); }
  bool local_went_away() const { return local_go_away_; }

 private:
  struct Stream {
    explicit Stream(std::uint32_t window) : send_window(window), receive_window(window) {}
    std::uint32_t send_window;
    std::uint32_t receive_window;
    std::uint32_t unacknowledged_reads = 0;  // bytes read but not yet credited
    std::deque<std::uint8_t> buffer;
    bool fin_received = false;
    bool fin_sent = false;
  };

  vl::Result<void, P2pError> handle_frame(const FrameHeader& h, std::span<const std::uint8_t> payload);
  vl::Result<void, P2pError> handle_stream_frame(const FrameHeader& h, std::span<const std::uint8_t> payload);
  vl::Result<void, P2pError> fail(GoAwayCode code, std::string message);
  void queue(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
             std::span<const std::uint8_t> payload = {});
  void forget_if_done(std::uint32_t id);
  bool is_remote_id(std::uint32_t id) const;

  Role role_;
  Config config_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, Stream> streams_;
  // Recently reset ids, so stream handles can tell a reset from a clean end;
  // bounded, oldest dropped first.
  std::deque<std::uint32_t> reset_ids_;
  std::vector<std::uint32_t> inbound_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::size_t answer_output_ = 0;
  bool receiving_ = false;
  std::vector<std::uint32_t> pings_in_flight_;
  std::optional<std::uint32_t> remote_go_away_;
  bool local_go_away_ = false;
  bool failed_ = false;
};

}  // namespace velmora::p2p::yamux
