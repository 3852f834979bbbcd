// vl-node: builds the run time, installs logging, parses the command line and
// runs one command. Exit statuses: 0 done (or help and version written),
// 1 the command failed, 2 the command line was not valid, 101 a fatal error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "common/debug_string.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/process_setup.h"
#include "common/runtime.h"
#include "network/p2p/protobuf_log.h"

namespace {

int main_body(const std::vector<std::string>& args, vl::Runtime& runtime) {
  vl::log::init();
  auto parsed = vl_node::parse_cli(args);
  if (auto* exit = std::get_if<vl_node::ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const vl_node::CommandResult result = vl_node::run_command(std::get<vl_node::Cli>(parsed), runtime);
  if (!result.ok()) {
    std::fprintf(stderr, "Error: %s\n", vl::debug_quote(result.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vl::prepare_process();
  velmora::p2p::route_protobuf_log();
  // A failure that escapes a task on any thread ends the program with the fatal
  // status and its message, never with an abort.
  vl::exit_fatally_on_terminate();
  const std::vector<std::string> args(argv, argv + argc);
  std::optional<vl::Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    vl::fatal_exit(std::string("Failed building the Runtime: ") + e.what());
  }
  try {
    const int status = main_body(args, *runtime);
    runtime->shutdown();
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    vl::fatal_exit(e.what());
  }
}
