/*
 * Sets up the process and builds a worker pool sized to the processor count. Then it parses the
 * arguments, runs the command and maps the outcome to an exit status. Exceptions from building the
 * pool or from the body go to fatal_exit. The pool is shut down and stdout flushed before a normal
 * return.
 */
#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_string.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/process_setup.h"
#include "network/p2p/protobuf_log.h"

namespace vl_node {
namespace {

int main_body(const std::vector<std::string>& args, vl::Runtime& runtime, const CommandRunner& run) {
  vl::log::init();
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // A parse outcome that is not a command, such as help, version or a usage error, is written as
    // given and ends with its own status.
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const CommandResult result = run(std::get<Cli>(parsed), runtime);
  if (!result.ok()) {
    // The error is printed in debug_quote's quoted form after "Error: ", and the exit status is 1.
    std::fprintf(stderr, "Error: %s\n", vl::debug_quote(result.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int run_program(int argc, char** argv, const CommandRunner& run) {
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
    const int status = main_body(args, *runtime, run);
    runtime->shutdown();
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    vl::fatal_exit(e.what());
  }
}

}  // namespace vl_node
