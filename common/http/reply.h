// A one-shot answer channel handed to asynchronous handlers. The handler may
// answer from any thread, at most once; an answer channel dropped without an
// answer delivers its fallback, so a forgetful handler cannot leave a client
// waiting forever. Its caller() tells whether the client still waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "common/http/caller.h"

namespace vl::http {

template <typename T>
class Reply {
 public:
  using Deliver = std::function<void(T)>;

  Reply(Deliver deliver, T if_dropped, std::shared_ptr<Caller> caller = std::make_shared<Caller>())
      : state_(std::make_shared<State>(std::move(deliver), std::move(if_dropped), std::move(caller))) {}

  // The first call delivers `value`; later calls do nothing.
  void operator()(T value) const { state_->deliver_once(std::move(value)); }

  // The client this answer is for. Kept apart from the answer channel, so that
  // holding it does not keep a dropped channel from delivering its fallback.
  const std::shared_ptr<Caller>& caller() const { return state_->caller; }

 private:
  struct State {
    State(Deliver d, T fallback, std::shared_ptr<Caller> c)
        : deliver(std::move(d)), if_dropped(std::move(fallback)), caller(std::move(c)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (!done.exchange(true)) {
        try {
          deliver(std::move(if_dropped));
        } catch (...) {
          // Destructors must not throw; the connection ends on its own then.
        }
      }
    }
    void deliver_once(T value) {
      if (!done.exchange(true)) deliver(std::move(value));
    }

    Deliver deliver;
    T if_dropped;
    std::shared_ptr<Caller> caller;
    std::atomic<bool> done{false};
  };

  std::shared_ptr<State> state_;
};

}  // namespace vl::http
