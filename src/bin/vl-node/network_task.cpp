#include "network_task.h"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vl_node {

namespace asio = boost::asio;

NetworkBuilder offline_network() {
  return [](const NetworkSettings&) -> vl::Result<NetworkRun, std::string> {
    return NetworkRun([](BlockChannel::Sender, TransactionChannel::Sender)
                          -> asio::awaitable<vl::Result<void, std::string>> {
      // Holding the senders here keeps both queues open; the run time drops
      // this frame, and them, only when the program ends.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return vl::Result<void, std::string>();
    });
  };
}

void NetworkOutcome::record(std::string reason) {
  const std::lock_guard lock(mutex_);
  if (!reason_) reason_ = std::move(reason);
}

std::optional<std::string> NetworkOutcome::reason() const {
  const std::lock_guard lock(mutex_);
  return reason_;
}

asio::awaitable<void> network_task(NetworkRun run, BlockChannel::Sender blocks, TransactionChannel::Sender transactions,
                                   std::shared_ptr<NetworkOutcome> outcome) {
  try {
    // The run gets copies: the ends held here go only after the outcome is written.
    vl::Result<void, std::string> ended = co_await run(blocks, transactions);
    outcome->record(ended.ok() ? std::string("P2P network stopped") : "P2P network failed: " + ended.error());
  } catch (const std::exception& e) {
    outcome->record(std::string("P2P network failed: ") + e.what());
  } catch (...) {
    outcome->record("P2P network failed");
  }
}

}  // namespace vl_node
