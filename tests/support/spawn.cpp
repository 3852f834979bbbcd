#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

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

StreamReader::StreamReader(const Spawned& child)
    : fds_{{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}}, lines_left_(child.output_lines) {}

StreamReader::~StreamReader() {
  for (pollfd& p : fds_) {
    if (p.fd >= 0) close(p.fd);
  }
}

void StreamReader::close_stream(int i, const OnClosed& on_closed) {
  close(fds_[i].fd);
  fds_[i].fd = -1;
  --open_count_;
  on_closed(i);
}

bool StreamReader::read_until(std::chrono::steady_clock::time_point until, const OnData& on_data,
                              const OnClosed& on_closed) {
  if (!started_) {
    started_ = true;
    if (lines_left_ && *lines_left_ == 0) close_stream(0, on_closed);
  }
  char buf[4096];
  while (open_count_ > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds_, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds_[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t size = static_cast<std::size_t>(n);
        if (i == 0 && lines_left_) {
          // Keep up to the last line wanted, then stop reading as head does.
          std::size_t kept = 0;
          while (kept<size&& * lines_left_> 0) {
            if (buf[kept++] == '\n') --*lines_left_;
          }
          size = kept;
        }
        on_data(i, buf, size);
        if (i == 0 && lines_left_ && *lines_left_ == 0) close_stream(0, on_closed);
      } else if (n == 0 || errno != EINTR) {
        close_stream(i, on_closed);
      }
    }
  }
  return true;
}

std::optional<int> reap_until(pid_t pid, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return exit_status_of(status);
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace vl::test::detail
