#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vl::test::detail {

namespace {

// The environment a child starts with: the test's own, each variable that
// `changes` names replaced (a value) or left out (nullopt). Made in the parent,
// since the child may not allocate (see spawn).
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!changes.contains(std::string(name))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Spawned spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  // Everything the child needs is made before the fork: in a program with
  // other threads, one of them may hold the allocator's lock (or libc's
  // environment lock) at the fork, and a child that allocates before execve
  // would wait for it for ever. The child calls async-signal-safe functions only.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(program);
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  const std::vector<char*> argv = pointers_to(arg_texts);
  std::vector<std::string> env_texts = child_environment(options.env);
  const std::vector<char*> envp = pointers_to(env_texts);
  const char* const working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const std::vector<int>& closed = options.closed_descriptors;

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull > STDIN_FILENO) {
      dup2(devnull, STDIN_FILENO);
      close(devnull);
    }
    for (const int fd : closed) close(fd);
    if (working_dir && chdir(working_dir) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("fork");
  }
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
