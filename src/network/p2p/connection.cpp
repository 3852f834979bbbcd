/*
 * A Connection drives one encrypted socket carrying a yamux session, with every step on one
 * strand. read_loop decrypts frames into the session. write_loop seals the session's output and
 * writes it in pieces. idle_loop enforces the write-stall, GoAway-grace and idle timeouts. Streams
 * are negotiated with multistream-select in accept_stream and open_stream, and StreamImpl forwards
 * its reads and writes to the connection on that strand. Shutdown has two steps: fail records a
 * cause and lets the writer flush what is queued, then finish closes the socket and reports to the
 * host once. Coroutines wait on changed_ and writer_wake_, and every state change notifies them.
 */
#include "network/p2p/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <set>

#include "common/spawn.h"

namespace velmora::p2p::detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A writer waits while this much is queued for the socket, so one fast stream
// cannot fill memory faster than the peer reads.
constexpr std::size_t kSoftOutputLimit = 1024 * 1024;
// Frames we must queue regardless (pings answered, credit returned) grow past
// the soft limit only if the peer stops reading; then it loses the connection.
constexpr std::size_t kHardOutputLimit = 8 * 1024 * 1024;
// Answers to the peer's frames that may wait for it before we stop reading:
// 21,000 pongs.
constexpr std::size_t kAnswerLimit = 256 * 1024;
// How long a failing connection may spend sending its GoAway.
constexpr auto kFlushGrace = std::chrono::seconds(2);
// Socket writes are made in pieces, so progress is seen while a large
// output drains slowly.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

Connection::Connection(const Strand& strand, UpgradedSocket upgraded, yamux::Session::Role role,
                       const SwarmConfig& config, std::uint64_t id, PeerId peer, Multiaddr remote_address,
                       std::shared_ptr<ConnectionHost> host)
    : strand_(strand),
      socket_(std::move(upgraded.socket)),
      ciphers_(std::move(upgraded.ciphers)),
      frames_(std::move(upgraded.frames)),
      early_plaintext_(std::move(upgraded.plaintext)),
      session_(role, config.yamux),
      config_(config),
      id_(id),
      peer_(std::move(peer)),
      remote_address_(std::move(remote_address)),
      host_(std::move(host)),
      changed_(strand),
      writer_wake_(strand),
      idle_timer_(strand),
      last_active_(std::chrono::steady_clock::now()),
      last_write_progress_(last_active_) {}

// Each coroutine holds a shared_ptr, so the Connection lives until all three end. start() needs an
// owning shared_ptr to exist already, since it calls shared_from_this().
void Connection::start() {
  auto self = shared_from_this();
  vl::spawn(
      strand_, [self]() { return self->read_loop(); }, vl::TaskKind::connection, "p2p connection reader");
  vl::spawn(
      strand_, [self]() { return self->write_loop(); }, vl::TaskKind::connection, "p2p connection writer");
  vl::spawn(
      strand_, [self]() { return self->idle_loop(); }, vl::TaskKind::connection, "p2p connection idle timer");
}

vl::Result<void, P2pError> Connection::handle_plaintext(std::span<const std::uint8_t> plaintext) {
  // touch() runs only if streams were in use before or after the frames, so control traffic alone
  // on an idle connection does not hold it open.
  const bool had_streams = in_use();
  auto result = session_.receive(plaintext);
  if (had_streams || in_use()) touch();
  // Each new inbound stream is negotiated in its own coroutine so reading continues meanwhile.
  // Streams announced in the same frames as an error are still spawned.
  for (const auto id : session_.take_inbound()) {
    auto self = shared_from_this();
    vl::spawn(
        strand_, [self, id]() { return self->accept_stream(id); }, vl::TaskKind::connection, "p2p inbound stream");
  }
  return result;
}

awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  // Plaintext that was decrypted during the upgrade goes into the session before anything is read
  // from the socket.
  if (!early_plaintext_.empty()) {
    const Bytes early = std::move(early_plaintext_);
    if (auto r = handle_plaintext(early); !r) {
      fail(r.error().message);
      co_return;
    }
  }
  Bytes buffer(kReadChunk);
  // Frames that arrived together with the handshake's last message.
  bool first = true;
  while (!closed_ && !failing_) {
    // What the peer's frames make us queue (pongs, acknowledgements) is
    // bounded by reading no more while it waits. Only that counts: waiting on
    // all output would let two busy peers each wait for the other to read.
    if (session_.answer_output() > kAnswerLimit) {
      // The writer notifies changed_ after each write it completes, which is when answer_output
      // can drop again.
      co_await changed_.wait();
      continue;
    }
    // On the first pass the socket read is skipped, so frames already held by frames_ from the
    // upgrade are decoded first.
    if (!first) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        finish(ec == asio::error::eof ? "connection closed by peer" : ec.message());
        co_return;
      }
      frames_.feed(std::span(buffer.data(), n));
    }
    first = false;
    while (auto frame = frames_.next()) {
      // A decryption error finishes the connection at once. A session error goes through fail so
      // that queued output can still be flushed.
      auto plain = ciphers_.receive.decrypt({}, *frame);
      if (!plain) {
        finish(plain.error().message);
        co_return;
      }
      if (auto r = handle_plaintext(*plain); !r) {
        fail(r.error().message);
        co_return;
      }
    }
    // For example, over 8 MiB left pending after this batch means the peer has stopped reading, so
    // the connection ends without a grace period.
    if (session_.pending_output() > kHardOutputLimit) {
      finish("peer does not read what we send");
      co_return;
    }
    // This wakes stream readers waiting for data or window credit, and the writer for any answers
    // the frames queued.
    changed_.notify();
    writer_wake_.notify();
  }
}

awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    // take_output drains everything queued. When it is empty and a failure is recorded, the writer
    // finishes the connection, so the GoAway and any earlier output are sent first.
    Bytes out = session_.take_output();
    if (out.empty()) {
      if (failing_) {
        finish(*failing_);
        co_return;
      }
      co_await writer_wake_.wait();
      continue;
    }
    Bytes wire;
    if (auto r = noise::seal_frames(ciphers_.send, out, wire); !r) {
      finish(r.error().message);
      co_return;
    }
    // The plaintext is released before the possibly long write.
    out = Bytes();
    // idle_loop reads unsent_ and last_write_progress_ to detect a peer that takes nothing.
    unsent_ = wire.size();
    last_write_progress_ = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < wire.size()) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket_.async_write_some(asio::buffer(wire.data() + done, std::min(kWriteChunk, wire.size() - done)),
                                            asio::redirect_error(use_awaitable, ec));
      if (ec) {
        finish(ec.message());
        co_return;
      }
      done += n;
      unsent_ = wire.size() - done;
      last_write_progress_ = std::chrono::steady_clock::now();
    }
    // This wakes write_stream callers held at the soft output limit and the reader held at the
    // answer limit.
    changed_.notify();
  }
}

awaitable<void> Connection::idle_loop() {
  auto self = shared_from_this();
  // The check period is a quarter of idle_timeout, kept between 20 ms and 1 s. For example, 60 s
  // gives 1 s and 40 ms gives 20 ms.
  const auto period = std::clamp<std::chrono::steady_clock::duration>(
      config_.idle_timeout / 4, std::chrono::milliseconds(20), std::chrono::seconds(1));
  while (!closed_) {
    idle_timer_.expires_after(period);
    boost::system::error_code ec;
    co_await idle_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    const bool waiting_to_send = unsent_ > 0 || session_.pending_output() > 0;
    // A stall is output waiting while no bytes have been written for write_stall_timeout.
    if (waiting_to_send && std::chrono::steady_clock::now() - last_write_progress_ >= config_.write_stall_timeout) {
      finish("peer took nothing of what we send");
      co_return;
    }
    // The progress clock is kept current while nothing waits, so a stall is measured from when
    // output starts waiting, not from the last write long ago.
    if (!waiting_to_send) last_write_progress_ = std::chrono::steady_clock::now();
    if (failing_) {
      // The GoAway had its chance; the peer may not be reading at all.
      if (std::chrono::steady_clock::now() - last_active_ > kFlushGrace) finish(*failing_);
      continue;
    }
    // Streams in use count as activity, so the idle time starts only once they are gone.
    if (in_use()) {
      touch();
    } else if (std::chrono::steady_clock::now() - last_active_ >= config_.idle_timeout) {
      // close() queues a GoAway and enters failing, so the writer sends it before finishing.
      close("idle timeout");
      co_return;
    }
  }
}

bool Connection::in_use() const {
  // trying_ holds outbound streams still negotiating; those still Open are subtracted so they do
  // not count as use. For example, 3 streams with 2 of them trying is in use, but 2 streams with
  // both trying is not.
  const auto trying = std::count_if(trying_.begin(), trying_.end(), [this](std::uint32_t id) {
    return session_.state(id) == yamux::Session::StreamState::Open;
  });
  return session_.stream_count() > static_cast<std::size_t>(trying);
}

void Connection::fail(const std::string& cause) {
  // Only the first cause is kept; once failing or closed, later calls do nothing.
  if (closed_ || failing_) return;
  failing_ = cause;
  touch();
  writer_wake_.notify();
  changed_.notify();
}

void Connection::close(const std::string& cause) {
  if (closed_ || failing_) return;
  // The GoAway is queued before failing so the writer still sends it, because fail() stops close
  // from running again.
  session_.go_away(yamux::GoAwayCode::Normal);
  fail(cause);
}

void Connection::finish(const std::string& cause) {
  if (closed_) return;
  // closed_ is set first, so calls made during the teardown return early and the host hears about
  // the connection exactly once.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  idle_timer_.cancel();
  changed_.notify();
  writer_wake_.notify();
  // host_ is weak; if the host is already gone, no report is made.
  if (auto host = host_.lock()) host->connection_closed(shared_from_this(), cause);
}

awaitable<void> Connection::accept_stream(std::uint32_t stream_id) {
  auto self = shared_from_this();
  auto stream = std::make_shared<StreamImpl>(self, stream_id, peer_);
  // The dialer of the stream gets a bounded time to agree on a protocol.
  auto deadline = std::make_shared<asio::steady_timer>(strand_, config_.negotiation_timeout);
  // When the deadline fires, the stream is reset, which makes the pending negotiation read fail. A
  // cancelled timer leaves the stream alone.
  deadline->async_wait([self, stream_id](boost::system::error_code ec) {
    if (!ec) self->reset_stream(stream_id);
  });
  MultistreamDecoder decoder;
  auto host = host_;
  // The host is captured weakly and checked on each proposal; once it is gone, every proposal gets
  // "na".
  const std::function<bool(const std::string&)> supported = [host](const std::string& p) {
    const auto h = host.lock();
    return h && h->supports(p);
  };
  StreamChannel channel{*stream};
  auto protocol = co_await accept_protocol(channel, decoder, supported);
  deadline->cancel();
  if (!protocol) {
    // A dialer that gave up after our "na" closed its side; answer in kind.
    if (session_.state(stream_id) == yamux::Session::StreamState::Open && session_.remote_closed(stream_id)) {
      close_stream(stream_id);
    } else {
      reset_stream(stream_id);
    }
    co_return;
  }
  stream->set_protocol(std::move(*protocol));
  // Bytes the decoder received beyond the negotiation belong to the protocol, and become the
  // stream's first read.
  stream->set_early_data(decoder.take_remaining());
  // If the host is gone, nobody can take the stream, so it is reset.
  if (auto h = host_.lock()) {
    h->inbound_stream(std::move(stream));
  } else {
    reset_stream(stream_id);
  }
}

awaitable<vl::Result<std::shared_ptr<StreamImpl>, P2pError>> Connection::open_stream(
    std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_ || failing_) co_return vl::Err(P2pError::io("connection is closed"));
  auto id = session_.open_stream();
  if (!id) co_return vl::Err(id.error());
  writer_wake_.notify();
  auto stream = std::make_shared<StreamImpl>(self, *id, peer_);
  const std::uint32_t stream_id = *id;
  // Until the peer agrees to a protocol, the stream is no use of the
  // connection: a peer that refuses every stream we open is idle all the same.
  trying_.insert(stream_id);
  // Tried removes the id on every return path, errors included. On success the id is erased
  // earlier so that touch() and in_use() already count the stream as use.
  struct Tried {
    std::set<std::uint32_t>& trying;
    std::uint32_t id;
    ~Tried() { trying.erase(id); }
  } tried{trying_, stream_id};
  auto deadline = std::make_shared<asio::steady_timer>(strand_, config_.negotiation_timeout);
  auto expired = std::make_shared<bool>(false);
  // expired tells a timeout apart from other failures, because the reset makes select_protocol
  // fail with an ordinary stream error.
  deadline->async_wait([self, stream_id, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    self->reset_stream(stream_id);
  });
  MultistreamDecoder decoder;
  StreamChannel channel{*stream};
  auto protocol = co_await select_protocol(channel, decoder, protocols);
  deadline->cancel();
  if (!protocol) {
    reset_stream(stream_id);
    if (*expired) co_return vl::Err(P2pError::timeout("protocol negotiation timed out"));
    co_return vl::Err(protocol.error());
  }
  trying_.erase(stream_id);
  touch();
  stream->set_protocol(std::move(*protocol));
  stream->set_early_data(decoder.take_remaining());
  co_return stream;
}

awaitable<vl::Result<Bytes, P2pError>> Connection::read_stream(std::uint32_t id, std::size_t max) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return vl::Err(P2pError::io("connection is closed"));
    const auto state = session_.state(id);
    if (state == yamux::Session::StreamState::Reset) co_return vl::Err(P2pError::io("stream was reset"));
    if (session_.readable(id) > 0) {
      Bytes data = session_.read(id, max);
      touch(id);
      writer_wake_.notify();
      co_return data;
    }
    if (state == yamux::Session::StreamState::Gone || session_.remote_closed(id)) co_return Bytes{};
    co_await changed_.wait();
  }
}

awaitable<vl::Result<void, P2pError>> Connection::write_stream(std::uint32_t id, std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (closed_ || failing_) co_return vl::Err(P2pError::io("connection is closed"));
    const auto state = session_.state(id);
    if (state == yamux::Session::StreamState::Reset) co_return vl::Err(P2pError::io("stream was reset"));
    if (state == yamux::Session::StreamState::Gone || session_.local_closed(id)) {
      co_return vl::Err(P2pError::io("stream is closed for writing"));
    }
    // The caller waits until the writer drains output below 1 MiB; it is woken by changed_ after
    // each write.
    if (session_.pending_output() > kSoftOutputLimit) {
      co_await changed_.wait();
      continue;
    }
    const std::size_t n = session_.write(id, data);
    if (n == 0) {
      co_await changed_.wait();  // for the peer's window credit
      continue;
    }
    // A partial write leaves the rest of the data for the next turn, once window credit or output
    // room returns.
    data = data.subspan(n);
    touch(id);
    writer_wake_.notify();
  }
  co_return vl::Result<void, P2pError>();
}

void Connection::close_stream(std::uint32_t id) {
  session_.close_write(id);
  touch(id);
  writer_wake_.notify();
  changed_.notify();
}

void Connection::reset_stream(std::uint32_t id) {
  session_.reset(id);
  touch(id);
  writer_wake_.notify();
  changed_.notify();
}

awaitable<vl::Result<Bytes, P2pError>> StreamImpl::read_some() {
  // Data left over from negotiation is handed out once, before the session is read.
  if (!early_.empty()) {
    Bytes out;
    out.swap(early_);
    co_return out;
  }
  co_return co_await connection_->read_stream(id_, kReadChunk);
}

awaitable<vl::Result<void, P2pError>> StreamImpl::write_here(Bytes data) {
  co_return co_await connection_->write_stream(id_, data);
}

awaitable<vl::Result<Bytes, P2pError>> StreamImpl::read() {
  auto self = shared_from_this();
  // The read runs on the connection's strand, where all session state is touched, and its result
  // comes back on the caller's executor.
  co_return co_await on_strand<vl::Result<Bytes, P2pError>>(connection_->strand(),
                                                            [&self]() { return self->read_some(); });
}

awaitable<vl::Result<void, P2pError>> StreamImpl::write(Bytes data) {
  auto self = shared_from_this();
  co_return co_await on_strand<vl::Result<void, P2pError>>(
      connection_->strand(), [&self, &data]() { return self->write_here(std::move(data)); });
}

void StreamImpl::close_write() {
  auto self = shared_from_this();
  // Posted to the strand without waiting, so it can be called from any thread; the shared_ptr
  // keeps the stream and connection alive until it runs.
  asio::post(connection_->strand(), [self]() { self->connection_->close_stream(self->id_); });
}

void StreamImpl::reset() {
  auto self = shared_from_this();
  // This is like close_write, but it resets the stream in both directions instead of only closing
  // the local side.
  asio::post(connection_->strand(), [self]() { self->connection_->reset_stream(self->id_); });
}

}  // namespace velmora::p2p::detail
