/*
 * Runs a Yamux session without I/O. receive appends the peer's bytes to input_, parses every whole
 * frame buffered and dispatches each through handle_frame: stream frames go to
 * handle_stream_frame, and pings and GoAway are handled directly. Each outgoing frame, whether an
 * answer or from open_stream, write, read credit, close_write, reset, ping or go_away, is appended
 * to output_ by queue and leaves only through take_output. Streams live in streams_ keyed by id. A
 * protocol error sets failed_, queues one GoAway and makes later receive calls fail.
 */
#include "network/p2p/yamux_session.h"

#include <algorithm>
#include <limits>
#include <string>

namespace velmora::p2p::yamux {
namespace {

// How many reset ids state() can still report as Reset. Older resets read as Gone.
constexpr std::size_t kResetMemory = 1024;
// Pings we may have outstanding; more would only mean the peer is not answering.
constexpr std::size_t kMaxPingsInFlight = 16;

}  // namespace

// open_stream steps by 2 from here, so clients use odd ids and servers use even ids, and the two
// sides never pick the same id.
Session::Session(Role role, Config config) : role_(role), config_(config), next_id_(role == Role::Client ? 1 : 2) {}

// An id the peer may open has the peer's parity: for a client, even ids such as 4 are remote; for
// a server, odd ids such as 3 are.
bool Session::is_remote_id(std::uint32_t id) const {
  const bool odd = (id % 2) == 1;
  return role_ == Role::Client ? !odd : odd;
}

void Session::queue(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                    std::span<const std::uint8_t> payload) {
  const auto header = encode_header(FrameHeader{type, flags, id, length});
  output_.insert(output_.end(), header.begin(), header.end());
  output_.insert(output_.end(), payload.begin(), payload.end());
  // Only frames queued while receive runs count as answers, so answer_output_ measures what the
  // peer's own frames made us buffer.
  if (receiving_) answer_output_ += header.size() + payload.size();
}

// Only the first failure queues a GoAway. Every call still returns an error carrying its own
// message.
vl::Result<void, P2pError> Session::fail(GoAwayCode code, std::string message) {
  if (!failed_) {
    failed_ = true;
    go_away(code);
  }
  return vl::Err(P2pError::protocol("yamux: " + std::move(message)));
}

vl::Result<void, P2pError> Session::receive(std::span<const std::uint8_t> bytes) {
  if (failed_) return vl::Err(P2pError::protocol("yamux: session already failed"));
  receiving_ = true;
  // Clears receiving_ on every return path, including the breaks, so frames queued later by local
  // calls are not counted as answers.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{receiving_};
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  vl::Result<void, P2pError> result;
  // A partial header stays in input_ until a later call completes it.
  while (input_.size() - pos >= kHeaderSize) {
    const auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(input_.data() + pos, kHeaderSize));
    if (!header) {
      result = fail(GoAwayCode::ProtocolError, header.error().message);
      break;
    }
    std::size_t payload_size = 0;
    if (header->type == FrameType::Data) {
      // A Data frame can never be larger than a window; refusing it before
      // buffering keeps a hostile length from growing our input.
      if (header->length > config_.initial_window) {
        result = fail(GoAwayCode::ProtocolError, "data frame exceeds the receive window");
        break;
      }
      payload_size = header->length;
    }
    // If the payload is not complete yet, the header is left unconsumed and parsed again when more
    // bytes arrive. Only Data frames carry a payload; for other types, length is a value and not a
    // size.
    if (input_.size() - pos - kHeaderSize < payload_size) break;
    const std::span<const std::uint8_t> payload(input_.data() + pos + kHeaderSize, payload_size);
    pos += kHeaderSize + payload_size;
    result = handle_frame(*header, payload);
    if (!result) break;
  }
  // Erases only the consumed frames: with 30 bytes buffered and one 12-byte header plus a 10-byte
  // payload handled, pos is 22 and 8 bytes remain.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, input_.size())));
  return result;
}

vl::Result<void, P2pError> Session::handle_frame(const FrameHeader& h, std::span<const std::uint8_t> payload) {
  switch (h.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate: return handle_stream_frame(h, payload);
    case FrameType::Ping:
      if (h.stream_id != 0) return fail(GoAwayCode::ProtocolError, "ping on a stream");
      // A Syn ping is answered with an Ack carrying the same value. The flags must be exactly Syn
      // or exactly Ack, so a combination of the two fails.
      if (h.flags == kSyn) {
        queue(FrameType::Ping, kAck, 0, h.length);
      } else if (h.flags == kAck) {
        // An answer we did not ask for is harmless; it is dropped.
        auto it = std::find(pings_in_flight_.begin(), pings_in_flight_.end(), h.length);
        if (it != pings_in_flight_.end()) pings_in_flight_.erase(it);
      } else {
        return fail(GoAwayCode::ProtocolError, "ping with bad flags");
      }
      return {};
    case FrameType::GoAway:
      if (h.stream_id != 0) return fail(GoAwayCode::ProtocolError, "go away on a stream");
      // Stores the peer's code. From then on open_stream refuses new streams, but streams the peer
      // opens are still accepted.
      remote_go_away_ = h.length;
      return {};
  }
  return {};
}

vl::Result<void, P2pError> Session::handle_stream_frame(const FrameHeader& h, std::span<const std::uint8_t> payload) {
  const std::uint32_t id = h.stream_id;
  if (id == 0) return fail(GoAwayCode::ProtocolError, "stream frame on stream 0");
  // The Syn frame may also carry data or a Fin; both fall through to the handling below.
  if ((h.flags & kSyn) != 0) {
    if (!is_remote_id(id)) return fail(GoAwayCode::ProtocolError, "stream id of the wrong parity");
    if (streams_.contains(id)) return fail(GoAwayCode::ProtocolError, "duplicate stream " + std::to_string(id));
    // Refuses the stream with a Rst instead of failing the session. No entry is created, so the
    // rest of this frame is ignored below.
    if (local_go_away_ || streams_.size() >= config_.max_streams) {
      queue(FrameType::WindowUpdate, kRst, id, 0);
      return {};
    }
    streams_.emplace(id, Stream(config_.initial_window));
    // Acknowledge at once, so the peer's first frames need no waiting.
    queue(FrameType::WindowUpdate, kAck, id, 0);
    inbound_.push_back(id);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream we already closed or reset: late frames for it are normal.
    return {};
  }
  Stream& s = it->second;
  // Discards any unread buffered data and remembers the id, so state() reports Reset.
  if ((h.flags & kRst) != 0) {
    streams_.erase(it);
    reset_ids_.push_back(id);
    if (reset_ids_.size() > kResetMemory) reset_ids_.pop_front();
    return {};
  }
  if (h.type == FrameType::WindowUpdate) {
    // Adds in 64 bits so overflow is caught: a window of 4,294,967,000 plus 1,000 fails instead of
    // wrapping.
    const std::uint64_t grown = std::uint64_t{s.send_window} + h.length;
    if (grown > std::numeric_limits<std::uint32_t>::max()) {
      return fail(GoAwayCode::ProtocolError, "send window overflow");
    }
    s.send_window = static_cast<std::uint32_t>(grown);
  } else if (!payload.empty()) {
    if (s.fin_received) return fail(GoAwayCode::ProtocolError, "data after the stream was closed");
    if (payload.size() > s.receive_window) return fail(GoAwayCode::ProtocolError, "receive window exceeded");
    s.receive_window -= static_cast<std::uint32_t>(payload.size());
    s.buffer.insert(s.buffer.end(), payload.begin(), payload.end());
  }
  if ((h.flags & kFin) != 0) {
    s.fin_received = true;
    forget_if_done(id);
  }
  return {};
}

// A stream is dropped only once Fin has gone both ways and its received data has been fully read.
void Session::forget_if_done(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.fin_received && it->second.fin_sent && it->second.buffer.empty()) {
    streams_.erase(it);
  }
}

std::vector<std::uint32_t> Session::take_inbound() {
  std::vector<std::uint32_t> out;
  out.swap(inbound_);
  return out;
}

std::vector<std::uint8_t> Session::take_output() {
  std::vector<std::uint8_t> out;
  out.swap(output_);
  answer_output_ = 0;
  return out;
}

vl::Result<std::uint32_t, P2pError> Session::open_stream() {
  // remote_go_away_ is an optional, so a GoAway carrying code 0 (Normal) still counts here.
  if (failed_ || local_go_away_ || remote_go_away_) return vl::Err(P2pError::io("yamux: session is closing"));
  if (streams_.size() >= config_.max_streams) return vl::Err(P2pError::limit("yamux: too many streams"));
  // Stops before adding 2 to next_id_ could wrap past the uint32 maximum.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2)
    return vl::Err(P2pError::limit("yamux: stream ids exhausted"));
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  streams_.emplace(id, Stream(config_.initial_window));
  queue(FrameType::WindowUpdate, kSyn, id, 0);
  return id;
}

std::size_t Session::write(std::uint32_t id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.fin_sent || failed_) return 0;
  Stream& s = it->second;
  // Sends at most the current send window; the caller must retry the remainder later. For example,
  // 40 KiB with a 16 KiB split size and a full window is queued as frames of 16, 16 and 8 KiB.
  const std::size_t total = std::min<std::size_t>(data.size(), s.send_window);
  std::size_t done = 0;
  while (done < total) {
    const std::size_t take = std::min<std::size_t>(total - done, config_.split_send_size);
    queue(FrameType::Data, 0, id, static_cast<std::uint32_t>(take), data.subspan(done, take));
    done += take;
  }
  s.send_window -= static_cast<std::uint32_t>(total);
  return total;
}

std::vector<std::uint8_t> Session::read(std::uint32_t id, std::size_t max) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  Stream& s = it->second;
  const std::size_t take = std::min(max, s.buffer.size());
  std::vector<std::uint8_t> out(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(take));
  s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(take));
  s.unacknowledged_reads += static_cast<std::uint32_t>(take);
  // Credit is returned in batches of half a window, not per read.
  if (!s.fin_received && !failed_ && s.unacknowledged_reads >= config_.initial_window / 2) {
    // With the default 256 KiB window, credit goes back once 128 KiB have been read. No credit is
    // sent after the peer's Fin.
    queue(FrameType::WindowUpdate, 0, id, s.unacknowledged_reads);
    s.receive_window += s.unacknowledged_reads;
    s.unacknowledged_reads = 0;
  }
  // Draining the last bytes can complete a stream that already has Fin in both directions.
  forget_if_done(id);
  return out;
}

void Session::close_write(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.fin_sent) return;
  it->second.fin_sent = true;
  // fin_sent is set even after a failure, so the stream can still be forgotten.
  if (!failed_) queue(FrameType::WindowUpdate, kFin, id, 0);
  forget_if_done(id);
}

void Session::reset(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  streams_.erase(it);
  reset_ids_.push_back(id);
  if (reset_ids_.size() > kResetMemory) reset_ids_.pop_front();
  // The entry is already erased, so later peer frames for this id are ignored as frames for an
  // unknown stream.
  if (!failed_) queue(FrameType::WindowUpdate, kRst, id, 0);
}

void Session::ping(std::uint32_t opaque) {
  if (failed_) return;
  // With 16 pings outstanding, the oldest is forgotten, and a late Ack for it is dropped.
  if (pings_in_flight_.size() >= kMaxPingsInFlight) pings_in_flight_.erase(pings_in_flight_.begin());
  pings_in_flight_.push_back(opaque);
  queue(FrameType::Ping, kSyn, 0, opaque);
}

void Session::go_away(GoAwayCode code) {
  if (local_go_away_) return;
  local_go_away_ = true;
  queue(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

Session::StreamState Session::state(std::uint32_t id) const {
  if (streams_.contains(id)) return StreamState::Open;
  if (std::find(reset_ids_.begin(), reset_ids_.end(), id) != reset_ids_.end()) return StreamState::Reset;
  return StreamState::Gone;
}

std::size_t Session::readable(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.buffer.size();
}

bool Session::remote_closed(std::uint32_t id) const {
  auto it = streams_.find(id);
  // A stream without an entry counts as closed in both directions.
  return it == streams_.end() || it->second.fin_received;
}

bool Session::local_closed(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.fin_sent;
}

std::uint32_t Session::send_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

}  // namespace velmora::p2p::yamux
