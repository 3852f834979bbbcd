#include "tests/support/process.h"

#include <sys/wait.h>

#include <cerrno>

#include "tests/support/spawn.h"

namespace vl::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  const detail::Spawned child = detail::spawn(program, args, options);
  ProcessResult result;
  detail::read_streams(
      child,
      [&](int stream, const char* data, std::size_t size) { (stream == 0 ? result.out : result.err).append(data, size); },
      [](int) {});
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = detail::exit_status_of(status);
  return result;
}

}  // namespace vl::test
