/*
 * Runs a loopback HTTP server for tests: an acceptor thread takes each connection and starts one
 * thread per connection, which reads whole requests, records each as a Call and acts on the Reply
 * the script gives. Held requests wait in a shared list that answer() and drop() act on from the
 * test's thread. One mutex guards calls, connections, held, threads and each connection's fd. The
 * destructor shuts the listener first so no threads are added, then shuts every open connection so
 * each blocked recv returns and its thread can be joined.
 */
#include "tests/support/fake_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vl::test {
namespace {

// Codes not listed get the generic phrase "Status", which keeps the status line well formed.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The length a request's head announces for its body; 0 without one.
std::size_t content_length(std::string_view head) {
  // The leading CRLF makes a match only at the start of a header line, never in the request line
  // or inside another field's value.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    // The length check keeps strncasecmp inside `head`; the name is matched in any letter case.
    if (head.size() - at >= kName.size() && ::strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
      // The copy gives strtoul a terminated string; strtoul skips the space and stops at the
      // line's CR, so "Content-Length: 12" gives 12, and a non-numeric value gives 0.
      return std::strtoul(std::string(head.substr(at + kName.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

// The request line and header fields of `text`, whose head ends at `head_end`.
void parse_head(FakeNode::Call& call, std::size_t head_end) {
  // `head` stops before the blank line, so its last field has no CRLF after it.
  const std::string_view head = std::string_view(call.text).substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // Without a space the whole request line becomes the method and the target stays empty.
  const std::size_t space = request_line.find(' ');
  call.method = std::string(request_line.substr(0, space));
  if (space != std::string_view::npos) {
    const std::string_view rest = request_line.substr(space + 1);
    // "POST /rpc HTTP/1.1" gives method "POST" and target "/rpc".
    call.target = std::string(rest.substr(0, rest.find(' ')));
  }
  // The last field has no CRLF after it, so find returns npos there, the field takes the rest and
  // the loop ends.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view field =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = field.find(':');
    // Lines without a colon are skipped; repeated names are all kept, in order.
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
}

}  // namespace

// Comparing sizes first turns the prefix compare into full case-insensitive equality; the pointer
// lives as long as this Call is unchanged.
const std::string* FakeNode::Call::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

struct FakeNode::State {
  // Shared by the connection's thread and its Held entries, so all of them see the fd turn to -1
  // and never act on a closed number.
  struct Connection {
    int fd = -1;  // -1 once closed; closed only under the mutex
  };
  // answer() and drop() each check the other's flag, so at most one of answered and dropped is
  // set.
  struct Held {
    std::shared_ptr<Connection> connection;
    bool answered = false;
    bool dropped = false;
    bool client_left = false;
  };

  Script script;
  int listener = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<Held> held;
  std::vector<std::thread> threads;  // one per connection
  std::thread acceptor;

  // Ends when accept fails, which the destructor causes by shutting the listener.
  void accept_all() {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      auto connection = std::make_shared<Connection>();
      connection->fd = fd;
      // Taking the lock before adding both lists keeps them consistent with the destructor's swap
      // of `threads`.
      const std::lock_guard lock(mutex);
      connections.push_back(connection);
      threads.emplace_back([this, connection, fd] { converse(connection, fd); });
    }
  }

  // The next whole request: its head and the body its Content-Length
  // announces. Nothing once the peer closed or the connection was shut.
  static std::optional<std::string> next_request(int fd, std::string& buffer) {
    for (;;) {
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The head, its blank line and the announced body: a head ending at 50 with Content-Length
        // 12 needs 66 bytes.
        const std::size_t size = head_end + 4 + content_length(std::string_view(buffer).substr(0, head_end + 2));
        if (buffer.size() >= size) {
          std::string request = buffer.substr(0, size);
          // Bytes past this request stay in `buffer` for the next pipelined one.
          buffer.erase(0, size);
          return request;
        }
      }
      char bytes[4096];
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      // On close or error a partly read request is dropped.
      if (n <= 0) return std::nullopt;
      buffer.append(bytes, static_cast<std::size_t>(n));
    }
  }

  void converse(const std::shared_ptr<Connection>& connection, int fd) {
    std::string buffer;
    while (auto request = next_request(fd, buffer)) {
      Call call;
      call.text = std::move(*request);
      const std::size_t head_end = call.text.find("\r\n\r\n");
      // next_request only returns text holding a blank line, so head_end is never npos here.
      call.body = call.text.substr(head_end + 4);
      parse_head(call, head_end);
      {
        const std::lock_guard lock(mutex);
        // Recorded before the script runs, so calls() shows a request while it is held.
        calls.push_back(call);
      }
      // Without a script every request is held.
      const Reply reply = script ? script(call) : Reply::hold();
      if (reply.after != Reply::After::Hold) {
        // Send errors are ignored; MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
        if (!reply.bytes.empty()) (void)::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (reply.after == Reply::After::Close) break;
        continue;
      }
      if (!wait_while_held(connection, fd, buffer)) break;
    }
    // The fd is closed and set to -1 under the mutex that answer(), drop() and the destructor take
    // before using it.
    const std::lock_guard lock(mutex);
    ::close(std::exchange(connection->fd, -1));
  }

  // Holds the request just read until the test answers it: true to read the
  // connection's next request, false once the connection is done with.
  bool wait_while_held(const std::shared_ptr<Connection>& connection, int fd, std::string& buffer) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex);
      // Taken under the lock that appends, so the index matches the numbering answer() and drop()
      // use.
      index = held.size();
      held.push_back(Held{connection});
    }
    for (;;) {
      // Bytes that come meanwhile belong to the next request.
      char bytes[4096];
      // Blocks without the mutex; it returns data for the next request, 0 when the client closes,
      // or 0 once drop(), answer(..., Close) or the destructor shut the socket.
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      const std::lock_guard lock(mutex);
      Held& call = held[index];
      if (n > 0) {
        buffer.append(bytes, static_cast<std::size_t>(n));
        // Only an answered request lets the thread go on reading; until then new bytes are kept
        // and the wait continues.
        if (call.answered) return true;
        continue;
      }
      // Only a clean close by the client on an unanswered, undropped request counts; errors do
      // not.
      if (!call.answered && !call.dropped && n == 0) call.client_left = true;
      return false;
    }
  }
};

// json(200, "{}") gives "HTTP/1.1 200 OK", the JSON content type, "Content-Length: 2", a blank
// line and "{}".
FakeNode::Reply FakeNode::Reply::json(int status, std::string_view body, After after) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n";
  bytes += body;
  return Reply{std::move(bytes), after};
}

FakeNode::Reply FakeNode::Reply::raw(std::string bytes, After after) { return Reply{std::move(bytes), after}; }

FakeNode::Reply FakeNode::Reply::hold() { return Reply{{}, After::Hold}; }

// An empty Script makes every request held.
FakeNode::FakeNode() : FakeNode(Script{}) {}

FakeNode::FakeNode(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // The zeroed port lets the kernel pick a free one, which getsockname reads back.
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0) {
    std::abort();  // a test without its node cannot say anything
  }
  socklen_t size = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  state_->port = ntohs(address.sin_port);
  // The raw pointer stays valid because the destructor joins the acceptor before State can go.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_all(); });
}

FakeNode::~FakeNode() {
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listener);
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& connection : state_->connections) {
      // Shutdown rather than close: each connection thread closes its own fd, and closed ones, at
      // -1, are skipped.
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
    // Joined outside the lock, since each thread needs the mutex to close its fd.
    threads.swap(state_->threads);
  }
  for (std::thread& thread : threads) thread.join();
}

std::uint16_t FakeNode::port() const { return state_->port; }

std::vector<FakeNode::Call> FakeNode::calls() {
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> FakeNode::requests() {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> texts;
  for (const Call& call : state_->calls) texts.push_back(call.text);
  return texts;
}

std::vector<std::string> FakeNode::bodies() {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> bodies;
  for (const Call& call : state_->calls) bodies.push_back(call.body);
  return bodies;
}

std::string FakeNode::body(std::size_t i) {
  const std::lock_guard lock(state_->mutex);
  // at() throws std::out_of_range for an index past the requests read.
  return state_->calls.at(i).body;
}

std::size_t FakeNode::connections() {
  const std::lock_guard lock(state_->mutex);
  // Never decreases; closed connections stay in the list.
  return state_->connections.size();
}

std::size_t FakeNode::held() {
  const std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

void FakeNode::answer(std::size_t i, const Reply& reply) {
  const std::lock_guard lock(state_->mutex);
  State::Held& call = state_->held.at(i);
  const int fd = call.connection->fd;
  // A second answer, an answer after drop(), or one on a closed connection does nothing.
  if (call.answered || call.dropped || fd < 0) return;
  call.answered = true;
  if (!reply.bytes.empty()) (void)::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
  // Shutdown wakes the connection's thread, whose recv returns 0 so it closes the fd itself.
  if (reply.after == Reply::After::Close) ::shutdown(fd, SHUT_RDWR);
}

void FakeNode::drop(std::size_t i) {
  const std::lock_guard lock(state_->mutex);
  State::Held& call = state_->held.at(i);
  // Does nothing once the request was answered or its connection closed.
  if (call.answered || call.dropped || call.connection->fd < 0) return;
  call.dropped = true;
  ::shutdown(call.connection->fd, SHUT_RDWR);
}

bool FakeNode::client_left(std::size_t i) {
  const std::lock_guard lock(state_->mutex);
  return state_->held.at(i).client_left;
}

std::size_t FakeNode::closed_by_client() {
  const std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  // Counts every held request whose client_left flag is set.
  for (const State::Held& call : state_->held) count += call.client_left ? 1 : 0;
  return count;
}

}  // namespace vl::test
