/*
 * A blocking test client on one loopback TCP socket, using Boost.Asio to connect and write and
 * Boost.Beast to parse HTTP/1.1 answers. Impl keeps the socket together with a flat_buffer that
 * holds any bytes read past the end of an answer. read_response, read_to_end and read_exactly each
 * begin with what an earlier read left in that buffer, so pipelined bytes are not lost between
 * calls. The send and receive timeouts set in the constructor bound each blocking read and send to
 * 20 seconds. The remaining methods work on the native handle for raw sends, shutdowns, a one-byte
 * peek and an abortive close.
 */
#include "tests/unit/http/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vl::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// io must be declared before socket: the socket is constructed from it, and members are destroyed
// in reverse order, so io outlives the socket.
struct HttpConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // Always connects to 127.0.0.1. The throwing overload of connect raises an exception if nothing
  // listens, which limits_test relies on.
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server that never answers fails the test instead of hanging it.
  timeval timeout{20, 0};
  // With these options set, a blocking read or send fails after 20 s instead of waiting forever.
  // The return values are not checked.
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::write(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes)); }

// body_limit(boost::none) lifts Beast's default body limit so that large answers still parse.
// skip(true) tells the parser that no body follows, as with a HEAD answer. A read or parse error
// throws.
ClientResponse HttpConnection::read_response(bool to_head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(to_head);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  const auto& message = parser.get();
  ClientResponse response;
  response.status = static_cast<int>(message.result_int());
  // Headers are copied in the order and spelling in which they arrived.
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = message.body();
  response.keep_alive = message.keep_alive();
  return response;
}

ClientResponse HttpConnection::request(std::string_view method, std::string_view target, std::string_view body,
                                       const std::vector<Header>& headers) {
  write(format_request(method, target, body, headers));
  // Without to_head set for HEAD, the parser would wait for a body of content-length bytes that
  // never comes.
  return read_response(method == "HEAD");
}

// Reads and discards whatever arrives until end of stream or reset. Bytes already in impl_->buffer
// are not looked at.
bool HttpConnection::closed_by_server() {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    impl_->socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec) return false;  // the deadline passed
  }
}

std::optional<std::string> HttpConnection::read_to_end() {
  // Starts with the bytes an earlier read_response left over, then empties the buffer so they are
  // not returned twice.
  std::string out = boost::beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.clear();
  char buf[16 * 1024];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(buf), ec);
    // Appended before the error is checked, so the bytes of the last read are kept even when that
    // read also reports the end.
    out.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
    // On a timeout or any other error, everything collected so far is dropped.
    if (ec) return std::nullopt;
  }
}

std::string HttpConnection::read_exactly(std::size_t n) {
  std::string out = boost::beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.clear();
  if (out.size() > n) {
    // Keep what goes beyond for the next read.
    auto space = impl_->buffer.prepare(out.size() - n);
    asio::buffer_copy(space, asio::buffer(out.data() + n, out.size() - n));
    impl_->buffer.commit(out.size() - n);
    out.resize(n);
  }
  char buf[16 * 1024];
  while (out.size() < n) {
    boost::system::error_code ec;
    // Each read asks only for the bytes still missing. Anything read past n would be lost, since
    // it is never put into the buffer.
    const std::size_t got = impl_->socket.read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size())), ec);
    out.append(buf, got);
    if (ec) break;
  }
  return out;
}

bool HttpConnection::try_write(std::string_view bytes) {
  // Not asio::write: on a blocking socket it waits for room without end once
  // the send timeout expires, so a server that stops reading would hang the
  // test instead of ending the write here.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process. Partial sends are resumed by the loop.
    const ssize_t n = ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // closed, reset, or no room for the whole send timeout
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpConnection::shut_down() { ::shutdown(impl_->socket.native_handle(), SHUT_RDWR); }

std::size_t HttpConnection::send_now(std::string_view bytes) {
  // MSG_DONTWAIT returns at once; a full send buffer or an error reports 0 rather than -1.
  const ssize_t n = ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void HttpConnection::send_reset() {
  // Linger on with a zero timeout makes close discard unsent data and send RST.
  const linger abortive{1, 0};
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

void HttpConnection::close_sending() { ::shutdown(impl_->socket.native_handle(), SHUT_WR); }

bool HttpConnection::server_spoke() {
  // Bytes already buffered count as the server having spoken. The peek then reads nothing: data (n
  // > 0), an orderly close (n == 0) or a hard error such as a reset all give true. Only "nothing
  // yet" (EAGAIN, EWOULDBLOCK or EINTR) gives false.
  if (impl_->buffer.size() > 0) return true;
  char byte = 0;
  const ssize_t n = ::recv(impl_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string format_request(std::string_view method, std::string_view target, std::string_view body,
                           const std::vector<Header>& headers) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const Header& h : headers) text += h.name + ": " + h.value + "\r\n";
  // Content-Length is written when there is a body, and always for POST. An empty POST therefore
  // sends "Content-Length: 0", while an empty GET sends none.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace vl::http::test
