// HTTP/2 over cleartext, for clients that open with the preface. libnghttp2
// does the framing, flow control and header compression; this file moves bytes
// between it and the socket and turns streams into requests and answers.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/http/detail/server_state.h"
#include "common/log.h"
#include "common/spawn.h"

namespace vl::http::detail {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

// Bytes gathered from the library before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Body bytes still accepted, and dropped, after an early answer.
constexpr std::size_t kDiscardBytes = 64 * 1024 * 1024;

struct Stream {
  std::int32_t id = 0;
  Request request;
  std::optional<std::string> authority;
  std::size_t header_bytes = 0;
  bool headers_too_big = false;
  std::size_t body_limit = 0;
  bool dispatched = false;  // the request handler has it
  bool answered = false;    // an answer has been submitted
  bool discarding = false;  // the body is no longer wanted
  bool request_ended = false;  // the client's END_STREAM has arrived
  // An answer held back until a body that is being dropped has ended: some
  // clients stop sending, and never read the answer, when it ends the stream
  // while they are still uploading.
  std::optional<Response> held;
  bool expects_continue = false;
  std::size_t discarded = 0;
  bool reset = false;
  bool head_only = false;
  std::string out;  // the answer's body
  std::size_t out_sent = 0;
};

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, tcp::socket socket)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        options_(state_->options),
        socket_(std::move(socket)),
        wake_writer_(slot_->strand),
        writer_done_(slot_->strand) {
    wake_writer_.expires_at(asio::steady_timer::time_point::max());
    writer_done_.expires_at(asio::steady_timer::time_point::max());
  }

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  asio::awaitable<void> run(std::string initial) {
    CloserScope closer(*slot_, [this] { close_now(); });
    if (!start_session()) co_return;
    vl::spawn(slot_->strand, write_loop(shared_from_this()), vl::TaskKind::connection, "HTTP/2 writer");
    co_await read_loop(std::move(initial));
    reading_done_ = true;
    wake_writer_.cancel();
    while (!writer_finished_) co_await writer_done_.async_wait(as_tuple(use_awaitable));
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX))},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  asio::awaitable<void> read_loop(std::string initial) {
    if (!receive(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) co_return;
    std::uint8_t buf[16 * 1024];
    for (;;) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) {
        closed_by_peer_ = true;
        co_return;
      }
      if (!receive(buf, n)) co_return;
    }
  }

  // Feeds bytes to the library; false on a protocol error, after which only
  // what the library has queued (its GOAWAY) is still sent.
  bool receive(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    wake_writer_.cancel();
    if (rv < 0) {
      log::debug(kLogTarget, "HTTP/2 protocol error", {log::text("error", nghttp2_strerror(static_cast<int>(rv)))});
      return false;
    }
    return true;
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> self) {
    co_await self->write_all();
    self->close_now();
    self->writer_finished_ = true;
    self->writer_done_.cancel();
  }

  asio::awaitable<void> write_all() {
    std::string batch;
    for (;;) {
      batch.clear();
      while (batch.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!batch.empty()) {
        if (closed_by_peer_) co_return;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), as_tuple(use_awaitable));
        if (ec) co_return;
        continue;
      }
      if (reading_done_) co_return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      co_await wake_writer_.async_wait(as_tuple(use_awaitable));
    }
  }

  void close_now() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_writer_.cancel();
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The head is complete: answer early, or set the body limit.
  void on_head_complete(Stream& s) {
    if (s.authority && !s.request.header("host")) s.request.headers.push_back({"host", *s.authority});
    s.head_only = s.request.method == "HEAD";
    s.expects_continue = s.request.header("expect") != nullptr;
    if (s.headers_too_big) {
      answer_early(s, make_response(431, "text/plain; charset=utf-8", "Request header fields too large"));
      return;
    }
    s.body_limit = options_.max_body_bytes;
    if (options_.on_head) {
      HeadDecision decision;
      try {
        decision = options_.on_head(s.request);
      } catch (const std::exception& e) {
        decision.answer = handler_failed(options_, e.what());
      }
      if (decision.answer) {
        answer_early(s, std::move(*decision.answer));
        return;
      }
      if (decision.max_body_bytes) s.body_limit = *decision.max_body_bytes;
    }
    if (const std::string* length = s.request.header("content-length")) {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size() && value > s.body_limit) {
        over_limit(s);
      }
    }
  }

  void answer_early(Stream& s, Response answer) {
    s.discarding = true;
    s.request.body.clear();
    submit(s, std::move(answer));
  }

  // The body outgrew its limit: answer 413, or hand the request on without
  // its body at once, the rest of the body being dropped as it comes.
  void over_limit(Stream& s) {
    if (!options_.deliver_over_limit) {
      answer_early(s, body_too_large(options_, s.request));
      return;
    }
    s.discarding = true;
    s.request.body.clear();
    s.request.body_over_limit = true;
    on_request_complete(s);
  }

  void on_body(Stream& s, const std::uint8_t* data, std::size_t size) {
    if (s.discarding) {
      // Clients are let finish a body that was answered early (some treat a
      // reset after the answer as a failure), but not without end.
      s.discarded += size;
      if (s.discarded > kDiscardBytes && !s.reset) {
        s.reset = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      }
      return;
    }
    if (s.request.body.size() + size > s.body_limit) {
      over_limit(s);
      return;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), size);
  }

  void on_request_complete(Stream& s) {
    if (s.answered || s.dispatched) return;
    std::weak_ptr<Http2Session> weak = weak_from_this();
    Responder respond(
        [weak, strand = slot_->strand, id = s.id](Response answer) {
          asio::post(strand, [weak, id, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (!self || !self->session_) return;
            if (Stream* stream = self->find(id); stream && !stream->answered) {
              self->submit(*stream, std::move(answer));
              self->wake_writer_.cancel();
            }
          });
        },
        options_.on_handler_failure);
    s.dispatched = true;
    Request request = std::move(s.request);
    dispatch_request(options_, std::move(request), std::move(respond));
  }

  void submit(Stream& s, Response answer) {
    // A client that asked to hear first before it sends gets the answer at once.
    if (s.discarding && !s.request_ended && !s.reset && !s.expects_continue) {
      s.answered = true;
      s.held = std::move(answer);
      return;
    }
    s.answered = true;
    if (answer.abandon) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    add_extra_headers(options_, answer);
    const int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
    const std::string status_text = std::to_string(status);
    const bool bodyless = has_no_body(status);

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(answer.headers.size() + 2);
    fields.emplace_back(":status", status_text);
    for (Header& h : answer.headers) {
      if (is_writable_header(h) && !is_connection_header(h.name)) {
        fields.emplace_back(lower(h.name), std::move(h.value));
      }
    }
    if (!bodyless) fields.emplace_back("content-length", std::to_string(answer.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    const bool send_body = !bodyless && !s.head_only && !answer.body.empty();
    if (send_body) {
      s.out = std::move(answer.body);
      s.out_sent = 0;
      provider.source.ptr = &s;
      provider.read_callback = &read_body;
    }
    // The library copies the header texts.
    if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), send_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.out.size() - s.out_sent);
    std::memcpy(buf, s.out.data() + s.out_sent, n);
    s.out_sent += n;
    if (s.out_sent == s.out.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = self_of(user_data);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.version = Version::http2;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self_of(user_data).find(frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > self_of(user_data).options_.max_header_bytes) {
      s->headers_too_big = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      s->request.target = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      s->request.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Http2Session& self = self_of(user_data);
    if (Stream* s = self.find(stream_id)) self.on_body(*s, data, len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.on_head_complete(*s);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->request_ended = true;
      if (s->held) {
        Response answer = std::move(*s->held);
        s->held.reset();
        self.submit(*s, std::move(answer));
        return 0;
      }
      self.on_request_complete(*s);
    }
    return 0;
  }


  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    self_of(user_data).streams_.erase(stream_id);
    return 0;
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  const Options& options_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool reading_done_ = false;
  bool closed_by_peer_ = false;
  bool writer_finished_ = false;
  asio::steady_timer wake_writer_;
  asio::steady_timer writer_done_;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot,
                                  tcp::socket socket, std::string initial) {
  auto session = std::make_shared<Http2Session>(std::move(state), std::move(slot), std::move(socket));
  co_await session->run(std::move(initial));
}

}  // namespace vl::http::detail
