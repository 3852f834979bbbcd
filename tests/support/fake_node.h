// A fake JSON-RPC node on a loopback port, for the tests of the clients that
// call one. It reads each HTTP request whole, keeps it, and does with it what
// the test's script says: answer and keep the connection, answer and close
// it, or hold the request unanswered until the test answers or drops it.
// Connections stay visible: how many are open, and whether the client closed
// a held one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::test {

class FakeNode {
 public:
  // One request as the node read it.
  struct Call {
    std::string text;  // head and body, as sent
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // The first header of this name, in any letter case; null without one.
    const std::string* header(std::string_view name) const;
  };

  // What the node does with one request.
  struct Reply {
    enum class After : std::uint8_t { KeepOpen, Close, Hold };
    std::string bytes;  // sent as they stand; nothing when empty
    After after = After::KeepOpen;

    // An HTTP/1.1 answer of `status` with `body` as application/json.
    static Reply json(int status, std::string_view body, After after = After::KeepOpen);
    static Reply raw(std::string bytes, After after = After::KeepOpen);
    // Held until answer() or drop(), or until the client leaves.
    static Reply hold();
  };

  using Script = std::function<Reply(const Call& call)>;

  // Every request is held.
  FakeNode();
  explicit FakeNode(Script script);
  // Closes every connection, held ones included, and waits for its threads.
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::uint16_t port() const;

  // Every request so far, in the order read.
  std::vector<Call> calls();
  // Their texts, heads and bodies as sent.
  std::vector<std::string> requests();
  std::vector<std::string> bodies();
  // The `i`-th request's body.
  std::string body(std::size_t i);
  // Connections accepted so far, closed ones included.
  std::size_t connections();

  // Requests held so far, answered or not.
  std::size_t held();
  // Answers the `i`-th held request; the connection is then kept for more.
  void answer(std::size_t i, const Reply& reply);
  // Closes the `i`-th held request's connection without a byte of answer.
  void drop(std::size_t i);
  // Whether the client closed the `i`-th held request's connection.
  bool client_left(std::size_t i);
  // Held requests whose connection the client closed.
  std::size_t closed_by_client();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vl::test
