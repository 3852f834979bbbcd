// `vl-node start` whose block intake stands still until told, for
// held_loop.sh: the network's blocks go through a relay with the node's own
// block queue size, and the relay takes none of them until the process gets
// SIGUSR1. A peer that publishes one block more than the queue holds then
// holds the network's loop, as an intake too busy to keep up would, and
// SIGUSR1 lets it go on. Nothing else differs from vl-node start.
//
//   held_intake_node start [vl-node start options]
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli.h"
#include "common/runtime.h"
#include "common/spawn.h"
#include "program.h"
#include "start_node.h"

namespace {

namespace asio = boost::asio;
using vl_node::BlockChannel;

// Holds the blocks back until SIGUSR1, then passes each on as the intake takes it.
class FrozenRelay : public std::enable_shared_from_this<FrozenRelay> {
 public:
  explicit FrozenRelay(asio::io_context& io)
      : strand_(asio::make_strand(io)),
        signals_(strand_, SIGUSR1),
        thawed_(strand_, asio::steady_timer::time_point::max()) {}

  void start() {
    signals_.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
      if (ec) return;
      self->frozen_ = false;
      self->thawed_.cancel();
    });
  }

  asio::awaitable<void> forward(BlockChannel::Receiver from, BlockChannel::Sender to) {
    auto self = shared_from_this();
    while (frozen_) {
      boost::system::error_code ignored;
      co_await thawed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    for (;;) {
      auto block = co_await from.receive();
      if (!block) co_return;
      const bool sent = co_await to.send(std::move(*block));
      if (!sent) co_return;
    }
  }

  asio::strand<asio::io_context::executor_type> executor() const { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::signal_set signals_;
  asio::steady_timer thawed_;
  bool frozen_ = true;
};

vl_node::NetworkBuilder through_relay(vl_node::NetworkBuilder network, std::shared_ptr<FrozenRelay> relay) {
  return [network = std::move(network), relay = std::move(relay)](
             const vl_node::NetworkSettings& settings) -> vl::Result<vl_node::NetworkRun, std::string> {
    auto run = network(settings);
    if (!run) return run;
    return vl_node::NetworkRun(
        [run = std::move(run).value(), relay](
            BlockChannel::Sender blocks,
            vl_node::TransactionChannel::Sender transactions) -> asio::awaitable<vl::Result<void, std::string>> {
          auto [held_tx, held_rx] = BlockChannel::make(vl_node::kBlockQueueCapacity);
          vl::spawn(relay->executor(), relay->forward(std::move(held_rx), std::move(blocks)), vl::TaskKind::essential,
                    "frozen block relay");
          co_return co_await run(std::move(held_tx), std::move(transactions));
        });
  };
}

}  // namespace

int main(int argc, char** argv) {
  return vl_node::run_program(argc, argv, [](const vl_node::Cli& cli, vl::Runtime& runtime) -> vl_node::CommandResult {
    const auto* start = std::get_if<vl_node::commands::Start>(&cli.command);
    if (start == nullptr) return vl::Err(std::string("held_intake_node runs the start command only"));
    auto relay = std::make_shared<FrozenRelay>(runtime.context());
    relay->start();
    return vl_node::start_node(*start, runtime, through_relay(vl_node::gossip_network(runtime), relay));
  });
}
