/*
 * Runs the start command in a fixed order. It creates the node, then starts the JSON-RPC server
 * with an optional memory budget from the environment, then builds the network. Next it spawns the
 * network and transaction tasks on the run time and drives block intake on a private io_context on
 * the calling thread. A failed step returns its error with a prefix naming that step. After the
 * block queue closes, the function returns an error taken from the network's recorded outcome.
 */
#include "start_command.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "bootstrap_peers.h"
#include "common/log.h"
#include "common/spawn.h"
#include "create_velmora.h"
#include "http_memory_budget.h"
#include "intake_tasks.h"
#include "log_target.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_server_context.h"
#include "start_node.h"

namespace vl_node {
namespace {

namespace asio = boost::asio;
namespace log = vl::log;

// Not a log event: written whatever the log filter says, for whoever waits on
// the port.
void announce_listening(std::uint16_t port) {
  const std::string line = fmt::format("JSON-RPC API Server listening on 127.0.0.1:{}\n", port);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A raw write bypasses stdio buffering, so the line appears at once. A partial write loops on
    // the rest, and an error or a zero-byte write stops without a message.
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

NetworkSettings network_settings(const commands::Start& command) {
  NetworkSettings settings;
  settings.max_peers = command.max_peers;
  if (command.bootstrap_peers) settings.bootstrap_peers = split_bootstrap_peers(*command.bootstrap_peers);
  return settings;
}

}  // namespace

CommandResult start_node(const commands::Start& command, vl::Runtime& runtime, const NetworkBuilder& build_network,
                         velmora::VelmoraOptions node_options) {
  log::info(kTarget, "Starting Velmora node",
            {log::display("max_tps", command.max_tps), log::display("max_block_size", command.max_block_size),
             log::display("consensus_timeout_ms", command.consensus_timeout),
             log::display("enterprise", command.enterprise), log::display("compliance", command.compliance)});
  auto created = create_velmora(std::move(node_options));
  if (!created.ok()) return vl::Err(std::move(created).error());
  std::shared_ptr<velmora::Velmora> node = std::move(created).value();
  log::info(kTarget, "Velmora node initialized locally");

  log::info(kTarget, fmt::format("Initializing JSON-RPC API on port {}", command.rpc_port));
  velmora::rpc::RpcServerSettings settings;
  const char* budget_text = std::getenv(kMemoryBudgetVariable);
  // An unset variable becomes nullopt, so the server keeps its default. An invalid value fails the
  // command before any server starts.
  auto budget = parse_http_memory_budget(budget_text ? std::optional<std::string_view>(budget_text) : std::nullopt);
  if (!budget.ok()) return vl::Err("Failed to start JSON-RPC server: " + budget.error());
  // budget is the Result, *budget the optional, and **budget the byte count.
  if (*budget) settings.memory_budget_bytes = **budget;
  auto methods = velmora::rpc::into_rpc(std::make_shared<velmora::rpc::RpcServerContext>(node));
  auto server = velmora::rpc::start_rpc_server(runtime.context(), std::move(methods), command.rpc_port, settings);
  if (!server.ok()) return vl::Err("Failed to start JSON-RPC server: " + server.error());
  // The line is written only once start_rpc_server has reported success.
  announce_listening(command.rpc_port);

  log::info(kTarget, "Initializing P2P libp2p network stack...");
  auto network = build_network(network_settings(command));
  if (!network.ok()) return vl::Err("Failed to initialize P2P network: " + network.error());
  log::info(kTarget, "Starting P2P network listener...");

  // The senders go to the network task and the receivers to the two consumers. When the network
  // task ends, its senders are released and both queues close.
  auto [block_tx, block_rx] = BlockChannel::make(kBlockQueueCapacity);
  auto [transaction_tx, transaction_rx] = TransactionChannel::make(kTransactionQueueCapacity);
  auto outcome = std::make_shared<NetworkOutcome>();
  // Neither task is awaited: the network's end shows as the block queue closing.
  vl::spawn(runtime.context(),
            network_task(std::move(*network), std::move(block_tx), std::move(transaction_tx), outcome),
            vl::TaskKind::essential, "network task");
  vl::spawn(runtime.context(), transaction_task(std::move(transaction_rx), node), vl::TaskKind::essential,
            "transaction task");
  log::info(kTarget, "Listening for network blocks...");

  // Blocks are taken in here, on the calling thread, one at a time.
  {
    asio::io_context intake;
    vl::spawn(intake, block_intake_loop(std::move(block_rx), node), vl::TaskKind::essential, "block intake");
    // run() returns when the intake loop finishes, which is once the block queue is closed and
    // drained, so this thread blocks for the node's whole run.
    intake.run();
  }
  // network_task records the outcome before releasing the senders, so it is read here after the
  // close. value_or supplies the clean-stop text when no reason was recorded.
  return vl::Err(outcome->reason().value_or("P2P network stopped"));
}

CommandResult run_start(const commands::Start& command, vl::Runtime& runtime) {
  return start_node(command, runtime, gossip_network(runtime));
}

}  // namespace vl_node
