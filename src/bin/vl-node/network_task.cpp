/*
 * Builds the gossip network synchronously on the run time and wraps it in a single-use run. Also
 * supplies the task that runs it and records how it ended. The outcome is written under a mutex
 * and only the first reason is kept, so readers on other threads see one fixed text.
 */
#include "network_task.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "network/p2p_network.h"

namespace vl_node {

namespace asio = boost::asio;

NetworkBuilder gossip_network(vl::Runtime& runtime) {
  return [&runtime](const NetworkSettings& settings) -> vl::Result<NetworkRun, std::string> {
    auto config = velmora::network::P2pConfig::default_config();
    config.max_peers = settings.max_peers;
    config.bootstrap_peers = settings.bootstrap_peers;
    auto& io = runtime.context();
    std::optional<vl::Result<velmora::network::P2pNetwork, std::string>> built;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The set-up coroutine runs on the run time's workers while the caller blocks in get().
          // The captures by reference stay valid because get() waits for the coroutine to finish.
          built.emplace(co_await velmora::network::P2pNetwork::with_config(io, std::move(config), "master", 0));
        },
        asio::use_future)
        .get();
    // get() returns only after the coroutine finished, so built holds a value here; a throw from
    // the set-up comes out of get() instead.
    if (!*built) return vl::Err(std::move(*built).error());
    // NetworkRun is copyable, the network is not: it waits here until its one run takes it.
    auto network = std::make_shared<std::optional<velmora::network::P2pNetwork>>(std::move(*built).value());
    return NetworkRun(
        [network](BlockChannel::Sender blocks,
                  TransactionChannel::Sender transactions) -> asio::awaitable<vl::Result<void, std::string>> {
          // A second call of the same run, or of a copy of it, finds the shared slot empty and
          // fails rather than running the network twice.
          if (!network->has_value()) co_return vl::Err(std::string("the network has already run"));
          velmora::network::P2pNetwork taken = std::move(**network);
          network->reset();
          co_await velmora::network::P2pNetwork::run(std::move(taken), 0, std::move(blocks), std::move(transactions));
          co_return vl::Result<void, std::string>();
        });
  };
}

void NetworkOutcome::record(std::string reason) {
  const std::lock_guard lock(mutex_);
  // The first reason wins, and later records are ignored.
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
