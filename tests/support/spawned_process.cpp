/*
 * Starts a program under fork and execve with its standard output and error on two pipes, then
 * hands both read ends to a background thread that appends what arrives to out_ and err_ under
 * mutex_ and wakes waiters through changed_. When both pipes close, that thread learns the exit
 * status without reaping, stores it, and only then reaps the child. The test thread reads this
 * shared state through wait_for_output, wait_for_exit, out() and err() under the same mutex. The
 * destructor kills the child only while no status is stored, then joins the reader.
 */
#include "tests/support/spawned_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// Handed to execve, so the program runs with the environment as the child changed it just before
// the call.
extern char** environ;

namespace vl::test {

SpawnedProcess::SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir,
                               const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends from reaching the program; the dup2 copies on descriptors 1 and
  // 2 do not carry the flag, so only those stay open across execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The child never returns to the caller: it either becomes the program or leaves with _exit,
  // which runs no destructors or atexit handlers of the parent's copy.
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // Exit code 126 when the directory cannot be entered and 127 when execve fails, so a test can
    // tell the two apart from the status.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    // An entry with a value sets or overwrites the variable, an entry with nullopt removes it;
    // only the child's environment changes.
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // argv[0] is the program path itself, then each of args, then the null pointer execve needs at
    // the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The parent drops its write ends, or the reader would never see end of file while the parent
  // still held a writer.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Started last, once pid_ is set, because read_loop uses pid_ after the pipes close.
  reader_ = std::thread([this, out_fd = out_pipe[0], err_fd = err_pipe[0]] { read_loop(out_fd, err_fd); });
}

// The kill happens only while exit_status_ is empty, and read_loop stores the status before it
// reaps, so the signal can only reach a child not yet reaped. join then waits for the pipes to
// close and the reap to finish.
SpawnedProcess::~SpawnedProcess() {
  {
    std::lock_guard lock(mutex_);
    if (!exit_status_) kill(pid_, SIGKILL);
  }
  reader_.join();
}

void SpawnedProcess::read_loop(int out_fd, int err_fd) {
  // Both pipes are polled together so that neither can fill and stall the child while the other is
  // drained.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    // A timeout of -1 blocks until data or a hang-up arrives; EINTR retries, and any other poll
    // failure ends the loop.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone reports POLLHUP, so it is read once more to get the 0 that
      // marks its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // The read happens before the lock is taken, so a slow read never holds up out(), err() or a
      // waiter.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A negative fd makes poll skip this entry from now on; open_count reaching 0 ends the
        // loop.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        (i == 0 ? out_closed_ : err_closed_) = true;
      }
      // Waiters are woken after every chunk or close, so wait_for_output re-checks its text as
      // output grows.
      changed_.notify_all();
    }
  }
  // Learn the status without reaping, so that the pid cannot be reused while
  // the destructor may still send it a signal.
  siginfo_t info{};
  // Blocks until the child has exited; WNOWAIT leaves it unreaped for now.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137.
    exit_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    changed_.notify_all();
  }
  // Reaped last, after the status is stored under the lock.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Searches all of out_, so text split across two reads is still found; closing of both streams
// ends the wait early.
bool SpawnedProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [&] { return out_.find(text) != std::string::npos || streams_closed_locked(); });
  // Checked again after the wait, so a timeout, a close and a match all answer from the final
  // contents.
  return out_.find(text) != std::string::npos;
}

std::optional<int> SpawnedProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns nullopt when the deadline passes before read_loop stores a status.
  changed_.wait_for(lock, timeout, [&] { return exit_status_.has_value(); });
  return exit_status_;
}

std::string SpawnedProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string SpawnedProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Port 0 lets the system choose; getsockname reads the choice back. The socket is closed before
// returning, so the port is only free as of that moment.
unsigned short free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  close(fd);
  // Converted from network byte order.
  return ntohs(addr.sin_port);
}

}  // namespace vl::test
