#include "handlers/shared_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client/loop_client.h"
#include "common/fatal.h"
#include "common/http/this_loop.h"

namespace vl_api {

// One node call and the requests waiting for its outcome.
struct SharedCalls::Group {
  struct Waiter {
    RpcDone done;
    bool gone = false;
  };

  explicit Group(Line* l) : line(l) {}

  Line* const line;  // the map's entries stay for the object's life
  // The first waiter's arrival: the call must end in time for it.
  const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::vector<Waiter> waiters;
  std::size_t gone = 0;
  bool over = false;  // answered, or left by every waiter
  bool sent = false;  // until then, later requests may still join
  // The call's own caller as the client sees it: it goes when every waiter has.
  const std::shared_ptr<vl::http::Caller> caller = std::make_shared<vl::http::Caller>();
};

namespace {

std::atomic<std::uint64_t> next_serial{1};

}  // namespace

std::shared_ptr<SharedCalls> SharedCalls::create(std::shared_ptr<HttpClient> client, RpcConfig node) {
  Send send = [client = std::weak_ptr<HttpClient>(client), node](std::string_view method, RpcDone done,
                                                                 std::shared_ptr<vl::http::Caller> caller,
                                                                 std::chrono::milliseconds timeout) {
    // The client outlives every instance in the service; a test's may not.
    if (const auto shared = client.lock()) {
      send_rpc(*shared, node, method, std::nullopt, /*log_send_failure=*/true, std::move(done), std::move(caller),
               timeout);
    }
  };
  const std::chrono::milliseconds deadline = client->options().request_timeout;
  return std::shared_ptr<SharedCalls>(new SharedCalls(std::move(client), std::move(node), std::move(send), deadline));
}

SharedCalls::SharedCalls(std::shared_ptr<HttpClient> client, RpcConfig node, Send send,
                         std::chrono::milliseconds deadline, LoopPost post_on_loop)
    : client_(std::move(client)),
      node_(std::move(node)),
      send_(std::move(send)),
      deadline_(deadline),
      loops_may_call_(client_ && loop_client_usable(node_)),
      serial_(next_serial++),
      post_on_loop_(std::move(post_on_loop)) {}

std::shared_ptr<SharedCalls> SharedCalls::on_loop(std::shared_ptr<void>& slot) {
  if (!slot) {
    Send send = [loop = vl::http::this_loop(), node = node_, options = client_->options()](
                    std::string_view method, RpcDone done, std::shared_ptr<vl::http::Caller> caller,
                    std::chrono::milliseconds timeout) {
      HttpClientOptions call_options = options;
      call_options.request_timeout = timeout;
      loop_post(
          *loop, node, rpc_request_body(method, std::nullopt),
          [done = std::move(done)](HttpOutcome outcome) {
            done(map_rpc_outcome(std::move(outcome), /*log_send_failure=*/true));
          },
          std::move(caller), call_options);
    };
    slot.reset(new SharedCalls(nullptr, node_, std::move(send), deadline_, this_loop_post()));
  }
  return std::static_pointer_cast<SharedCalls>(slot);
}

void SharedCalls::call(std::string_view method, std::shared_ptr<vl::http::Caller> caller, RpcDone done) {
  if (loops_may_call_) {
    // A loop keeps one instance per instance made by create(); one whose
    // maker has gone (a test's) stays, idle, until the loop ends.
    if (std::shared_ptr<void>* slot = this_loop_slot(serial_)) {
      return on_loop(*slot)->share(method, std::move(caller), std::move(done));
    }
  }
  share(method, std::move(caller), std::move(done));
}

void SharedCalls::share(std::string_view method, std::shared_ptr<vl::http::Caller> caller, RpcDone done) {
  if (caller && caller->gone()) return;
  std::shared_ptr<Group> group;
  bool starts = false;
  std::size_t waiter = 0;
  {
    const std::lock_guard lock(mutex_);
    auto entry = lines_.find(method);
    if (entry == lines_.end()) {
      entry = lines_.try_emplace(std::string(method)).first;
      entry->second.method = method;
    }
    Line& line = entry->second;
    // A call sent before this request came could answer with something older;
    // one not sent yet cannot.
    starts = !line.in_flight;
    const bool joins = starts || !line.in_flight->sent;
    std::shared_ptr<Group>& slot = joins ? line.in_flight : line.pending;
    if (!slot) slot = std::make_shared<Group>(&line);
    group = slot;
    waiter = group->waiters.size();
    group->waiters.push_back({std::move(done)});
  }
  // Outside the lock: a caller that left meanwhile runs this at once, and leave() takes the lock.
  if (caller) {
    caller->add_on_gone([weak_self = weak_from_this(), weak_group = std::weak_ptr<Group>(group), waiter] {
      if (const auto self = weak_self.lock()) self->leave(weak_group, waiter);
    });
  }
  if (starts) start(group);
}

void SharedCalls::start(const std::shared_ptr<Group>& group) {
  // On a loop, the requests it has read but not yet handled join the call
  // before it goes out: a node call costs the loop about as much as serving a
  // request does, mostly in waking the node's thread.
  if (post_on_loop_) {
    // Dropped unsent only once the loop has ended, and its connections with it.
    post_on_loop_([weak_self = weak_from_this(), group] {
      if (const auto self = weak_self.lock()) self->send(group);
    });
    return;
  }
  send(group);
}

void SharedCalls::send(const std::shared_ptr<Group>& group) {
  {
    const std::lock_guard lock(mutex_);
    group->sent = true;
  }
  // Left by all before it was sent: leave() has moved on already.
  if (group->caller->gone()) return;
  // A group that gathered while a call to a hung node ran has less than the
  // whole deadline left; at least a moment, so the failure is the timeout's own.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(group->opened + deadline_ -
                                                                          std::chrono::steady_clock::now());
  const std::chrono::milliseconds timeout = std::max(left, std::chrono::milliseconds(1));
  send_(
      group->line->method,
      [weak_self = weak_from_this(), group](RpcResult result) {
        if (const auto self = weak_self.lock()) self->finish(group, std::move(result));
      },
      group->caller, timeout);
}

void SharedCalls::finish(const std::shared_ptr<Group>& group, RpcResult result) {
  std::vector<RpcDone> dones;
  std::shared_ptr<Group> next;
  {
    const std::lock_guard lock(mutex_);
    if (group->over) return;
    group->over = true;
    for (Group::Waiter& waiter : group->waiters) {
      if (!waiter.gone) dones.push_back(std::move(waiter.done));
    }
    Line& line = *group->line;
    line.in_flight = std::exchange(line.pending, nullptr);
    next = line.in_flight;
  }
  if (next) start(next);
  for (std::size_t i = 0; i < dones.size(); ++i) {
    try {
      if (i + 1 == dones.size()) {
        dones[i](std::move(result));
      } else {
        dones[i](result);
      }
    } catch (...) {
      // One waiter's failure must not leave the others unanswered.
      vl::write_failure_line("node call's answer failed");
    }
  }
}

void SharedCalls::leave(const std::weak_ptr<Group>& weak_group, std::size_t waiter) {
  // Released after the lock: dropping a waiter's callback may answer its request.
  std::shared_ptr<Group> group;
  std::shared_ptr<Group> dropped;
  std::shared_ptr<Group> next;
  bool abandon = false;
  {
    const std::lock_guard lock(mutex_);
    group = weak_group.lock();
    if (!group || group->over || group->waiters[waiter].gone) return;
    group->waiters[waiter].gone = true;
    if (++group->gone < group->waiters.size()) return;
    group->over = true;
    Line& line = *group->line;
    if (line.in_flight == group) {
      abandon = true;
      line.in_flight = std::exchange(line.pending, nullptr);
      next = line.in_flight;
    } else {
      dropped = std::exchange(line.pending, nullptr);
    }
  }
  if (abandon) group->caller->mark_gone();  // the client closes the call's connection
  if (next) start(next);
}

}  // namespace vl_api
