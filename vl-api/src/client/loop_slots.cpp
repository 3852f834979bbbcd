#include "client/loop_slots.h"

#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/http/this_loop.h"

namespace vl_api {
namespace {

namespace asio = boost::asio;

// What code on one loop keeps there under a key of its own: a service of the
// loop's io_context, so that it ends with the loop.
class LoopSlots : public asio::execution_context::service {
 public:
  using key_type = LoopSlots;
  static inline asio::execution_context::id id;

  explicit LoopSlots(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::map<std::uint64_t, std::shared_ptr<void>> slots;

 private:
  void shutdown() override { slots.clear(); }
};

}  // namespace

std::shared_ptr<void>* this_loop_slot(std::uint64_t key) {
  asio::io_context* loop = vl::http::this_loop();
  return loop ? &asio::use_service<LoopSlots>(static_cast<asio::execution_context&>(*loop)).slots[key] : nullptr;
}

namespace {

// Whether a loop still takes work: closed when its io_context shuts down,
// before the io_context is destroyed, so a post from another thread never
// reaches a loop that is gone.
struct PostGate {
  std::mutex mutex;
  asio::io_context* loop = nullptr;
};

class PostGateService : public asio::execution_context::service {
 public:
  using key_type = PostGateService;
  static inline asio::execution_context::id id;

  explicit PostGateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate(std::make_shared<PostGate>()) {
    gate->loop = &static_cast<asio::io_context&>(context);
  }

  const std::shared_ptr<PostGate> gate;

 private:
  void shutdown() override {
    std::lock_guard lock(gate->mutex);
    gate->loop = nullptr;
  }
};

}  // namespace

LoopPost this_loop_post() {
  // A loop's thread runs that loop alone and ends before it, so the gate can
  // be kept per thread instead of looked up in the loop's services each time.
  thread_local asio::io_context* cached_loop = nullptr;
  thread_local std::shared_ptr<PostGate> cached_gate;
  asio::io_context* loop = vl::http::this_loop();
  if (!loop) return {};
  if (loop != cached_loop) {
    cached_gate = asio::use_service<PostGateService>(*loop).gate;
    cached_loop = loop;
  }
  return [gate = cached_gate](std::function<void()> work) {
    std::lock_guard lock(gate->mutex);
    if (!gate->loop) return false;
    asio::post(*gate->loop, std::move(work));
    return true;
  };
}

}  // namespace vl_api
