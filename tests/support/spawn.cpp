#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vl::test::detail {

Spawned spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    for (const int fd : options.closed_descriptors) close(fd);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  return Spawned{pid, out_pipe[0], err_pipe[0], options.output_lines};
}

void read_streams(const Spawned& child, const std::function<void(int stream, const char*, std::size_t)>& on_data,
                  const std::function<void(int stream)>& on_closed) {
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  std::optional<std::size_t> lines_left = child.output_lines;
  const auto close_stream = [&](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
    --open_count;
    on_closed(i);
  };
  if (lines_left && *lines_left == 0) close_stream(0);
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t size = static_cast<std::size_t>(n);
        if (i == 0 && lines_left) {
          // Keep up to the last line wanted, then stop reading as head does.
          std::size_t kept = 0;
          while (kept < size && *lines_left > 0) {
            if (buf[kept++] == '\n') --*lines_left;
          }
          size = kept;
        }
        on_data(i, buf, size);
        if (i == 0 && lines_left && *lines_left == 0) close_stream(0);
      } else if (n == 0 || errno != EINTR) {
        close_stream(i);
      }
    }
  }
}

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace vl::test::detail
