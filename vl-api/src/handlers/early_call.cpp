#include "handlers/early_call.h"

#include <mutex>
#include <optional>

#include "client/loop_slots.h"
#include "handlers/shared_calls.h"

namespace vl_api {

struct EarlyCall::Outcome {
  std::mutex mutex;
  bool started = false;
  bool taken = false;
  std::optional<RpcResult> result;
  RpcDone waiting;
  // The call's own client: it leaves with the request's, or when the request
  // ends without taking the call.
  const std::shared_ptr<vl::http::Caller> caller = std::make_shared<vl::http::Caller>();
  LoopPost loop;  // where the call was begun

  void finish(RpcResult outcome) {
    RpcDone done;
    {
      const std::lock_guard lock(mutex);
      if (!waiting) {
        result = std::move(outcome);
        return;
      }
      done = std::move(waiting);
    }
    done(std::move(outcome));
  }
};

EarlyCall::EarlyCall(std::string_view method) : method_(method), outcome_(std::make_shared<Outcome>()) {}

EarlyCall::~EarlyCall() {
  {
    const std::lock_guard lock(outcome_->mutex);
    if (!outcome_->started || outcome_->taken) return;
  }
  // A call is abandoned on its own loop; from elsewhere it would run to its end.
  auto leave = [caller = outcome_->caller] { caller->mark_gone(); };
  if (!outcome_->loop || !outcome_->loop(leave)) leave();
}

void EarlyCall::start(SharedCalls& calls) {
  {
    const std::lock_guard lock(outcome_->mutex);
    if (outcome_->started) return;
    outcome_->started = true;
    outcome_->loop = this_loop_post();
  }
  calls.call(method_, outcome_->caller, [outcome = outcome_](RpcResult result) { outcome->finish(std::move(result)); });
}

bool EarlyCall::take(std::string_view method, RpcDone& done, const std::shared_ptr<vl::http::Caller>& caller) {
  std::optional<RpcResult> ready;
  {
    const std::lock_guard lock(outcome_->mutex);
    if (!outcome_->started || outcome_->taken || method != method_) return false;
    outcome_->taken = true;
    if (outcome_->result) {
      ready = std::move(outcome_->result);
    } else {
      outcome_->waiting = std::move(done);
    }
  }
  if (ready) {
    done(std::move(*ready));
    return true;
  }
  // Outside the lock: a caller that has left runs this at once.
  if (caller) caller->add_on_gone([own = outcome_->caller] { own->mark_gone(); });
  return true;
}

}  // namespace vl_api
