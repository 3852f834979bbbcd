#include "common/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/memory_release.h"

namespace vl {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  vl::return_large_blocks_at_once();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace vl
