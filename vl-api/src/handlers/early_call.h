// A node read begun for a keyed request before its handler runs. The key
// layer starts it once the request's key check has passed inside its group's
// transaction, so that the call to the node runs while the group's commit
// waits on the disk instead of after it. The handler's own call of that
// method then takes this call's outcome instead of calling again. The answer
// still goes out only after the commit: the handler runs only then.
#pragma once

#include <memory>
#include <string_view>

#include "common/http/caller.h"
#include "handlers/node_client.h"

namespace vl_api {

class SharedCalls;

class EarlyCall {
 public:
  // For `method`, a shared call without parameters (rpc_call), named by the
  // route table, which outlives every request.
  explicit EarlyCall(std::string_view method);
  // A call begun and never taken is abandoned: its request ended without
  // reaching its handler.
  ~EarlyCall();
  EarlyCall(const EarlyCall&) = delete;
  EarlyCall& operator=(const EarlyCall&) = delete;

  // Begins the call through `calls`, once; later calls do nothing. On a
  // server loop.
  void start(SharedCalls& calls);
  // Hands `done` the outcome of the call begun for `method`, now or when it
  // comes, and gives true; gives false, `done` untouched, when no call of
  // that method was begun. The call is abandoned, `done` unrun, once
  // `caller` leaves.
  bool take(std::string_view method, RpcDone& done, const std::shared_ptr<vl::http::Caller>& caller);

 private:
  struct Outcome;  // shared with the call in flight

  const std::string_view method_;
  const std::shared_ptr<Outcome> outcome_;
};

}  // namespace vl_api
