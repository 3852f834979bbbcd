// Request collapsing for the node calls without parameters (node_status,
// get_block_count, get_genesis): they are reads, so requests that want the
// same one at the same time share one call. A burst on a public route then
// sends the node a few calls instead of one per request.
//
// Every answer stays fresh: it comes from a call that began after its request
// arrived. Per method at most one call is in flight (in each group of
// requests that share, see below). A request that finds none
// starts one; a request that arrives while one is in flight joins it if it has
// not been sent yet, and else waits for the next call (the one in flight was
// sent before it came), which starts as soon as the one in flight ends, for
// every request that gathered meanwhile. A loop sends its call once the
// requests it has already read have been handled, so that they share it.
//
// A request gets its answer or its failure within the client's request
// timeout of its own arrival, even when it waited for a call in flight to a
// node that hangs: the next call gets only the time its first waiter has left.
//
// A request whose client leaves is not answered. A call is abandoned (its
// connection closed) once every request waiting for it has left, and a next
// call that every waiter left is never sent.
//
// Where the node's address lets the loops call it themselves
// (client/loop_client.h), requests served on a server loop share calls with the
// others of that loop, made on the loop; all other requests share calls made
// through the shared HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "client/loop_slots.h"
#include "common/http/caller.h"
#include "config/api_config.h"
#include "handlers/node_client.h"

namespace vl_api {

class SharedCalls : public std::enable_shared_from_this<SharedCalls> {
 public:
  // Calls go to the node at `node` through `client`. Outcomes that arrive
  // once this object is gone are dropped, as the client's own are when it goes.
  static std::shared_ptr<SharedCalls> create(std::shared_ptr<HttpClient> client, RpcConfig node);
  SharedCalls(const SharedCalls&) = delete;
  SharedCalls& operator=(const SharedCalls&) = delete;

  // `done` gets the outcome of a call of `method`, without parameters, that
  // began after this call; it runs on the calling loop's thread when the loop
  // made the call, else on the HTTP client's thread, unless `caller` leaves
  // first (none: it never does). Safe from any thread.
  void call(std::string_view method, std::shared_ptr<vl::http::Caller> caller, RpcDone done);

  // Whether the server loops may call the node themselves (client/loop_client.h).
  bool loops_may_call() const { return loops_may_call_; }

 private:
  struct Group;
  // One method's calls: the one in flight, and the next one's waiters.
  struct Line {
    std::string method;
    std::shared_ptr<Group> in_flight;
    std::shared_ptr<Group> pending;
  };

  // How a group's call goes out: `done` gets its outcome within `timeout`,
  // unless `caller` goes.
  using Send = std::function<void(std::string_view method, RpcDone done, std::shared_ptr<vl::http::Caller> caller,
                                  std::chrono::milliseconds timeout)>;

  SharedCalls(std::shared_ptr<HttpClient> client, RpcConfig node, Send send, std::chrono::milliseconds deadline,
              LoopPost post_on_loop = {});
  // The instance kept in a loop's `slot`, whose calls go out on that loop;
  // made at the loop's first call.
  std::shared_ptr<SharedCalls> on_loop(std::shared_ptr<void>& slot);
  void share(std::string_view method, std::shared_ptr<vl::http::Caller> caller, RpcDone done);
  // Sends the group's call: at once, or on the instance's loop once the
  // handlers it has ready have run.
  void start(const std::shared_ptr<Group>& group);
  void send(const std::shared_ptr<Group>& group);
  void finish(const std::shared_ptr<Group>& group, RpcResult result);
  void leave(const std::weak_ptr<Group>& weak_group, std::size_t waiter);

  const std::shared_ptr<HttpClient> client_;
  const RpcConfig node_;
  const Send send_;
  // How long after its arrival a request has its outcome.
  const std::chrono::milliseconds deadline_;
  // Set on instances whose node the loops may call themselves.
  const bool loops_may_call_;
  // Names this instance's slot on each loop: addresses are reused.
  const std::uint64_t serial_;
  // Posts to the loop of an instance kept in a loop's slot; empty otherwise.
  const LoopPost post_on_loop_;
  std::mutex mutex_;
  // One per method ever called, a fixed few, each kept for the object's life.
  std::map<std::string, Line, std::less<>> lines_;
};

}  // namespace vl_api
