/*
 * Runs a child in the background while a reader thread appends its output to out_ and err_ under
 * mutex_, waking waiters through changed_ after each chunk or closed stream. The reader records
 * exit_status_ before it reaps the pid. Because of that order, running() and the signals sent by
 * stop() and kill_locked() reach this child and not a reused pid. stop_reading_at_ bounds how long
 * the reader keeps draining pipes after a kill, or after the child has ended while something still
 * holds its output. Every wait returns on its condition, when both streams close, or at its
 * deadline.
 */
#include "tests/support/running_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/spawn.h"

namespace vl::test {

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options)
    : program_(program), args_(args) {
  const detail::Spawned child = detail::spawn(program, args, options);
  pid_ = child.pid;
  // The child is copied into the lambda, so collect works on a Spawned that lives as long as the
  // thread. The thread also uses this, which is why the destructor joins it.
  reader_ = std::thread([this, child] { collect(child); });
}

namespace {

// How long output may stay open after the program has ended or was killed:
// only a program it started can still hold the pipes then.
constexpr auto kOutputAfterEnd = std::chrono::seconds(2);
// A read turn lasts at most this long, so the reader rechecks stop_reading_at_ and whether the
// child has ended about ten times a second.
constexpr auto kReadTurn = std::chrono::milliseconds(100);

}  // namespace

RunningProcess::~RunningProcess() {
  {
    const std::lock_guard lock(mutex_);
    // kill_locked sets a drain limit, so the join below waits roughly kOutputAfterEnd plus one
    // read turn, even when a grandchild keeps the pipes open.
    kill_locked();
  }
  if (reader_.joinable()) reader_.join();
}

void RunningProcess::kill_locked() {
  if (!exit_status_) kill(pid_, SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + kOutputAfterEnd;
  // This only ever shortens an existing limit; a limit already 1 s away is kept.
  if (!stop_reading_at_ || *stop_reading_at_ > limit) stop_reading_at_ = limit;
}

void RunningProcess::collect(const detail::Spawned& child) {
  detail::StreamReader reader(child);
  const auto on_data = [this](int stream, const char* data, std::size_t size) {
    const std::lock_guard lock(mutex_);
    (stream == 0 ? out_ : err_).append(data, size);
    changed_.notify_all();
  };
  const auto on_closed = [this](int stream) {
    const std::lock_guard lock(mutex_);
    (stream == 0 ? out_closed_ : err_closed_) = true;
    changed_.notify_all();
  };
  // read_until returns true only once both streams are closed; false means the turn ended with a
  // stream still open.
  while (!reader.read_until(std::chrono::steady_clock::now() + kReadTurn, on_data, on_closed)) {
    const std::lock_guard lock(mutex_);
    if (stop_reading_at_) {
      if (std::chrono::steady_clock::now() >= *stop_reading_at_) break;
      continue;
    }
    // The program has ended but something still holds its output open.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped; si_pid stays 0 while the child is still running.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      stop_reading_at_ = std::chrono::steady_clock::now() + kOutputAfterEnd;
    }
  }
  // Learn the status without reaping, so that the pid cannot be reused while
  // another thread may still send it a signal.
  siginfo_t info{};
  // If both streams closed while the child still runs, this blocks until the child ends.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    const std::lock_guard lock(mutex_);
    // Marks both streams closed so that output waiters stop, even when the drain limit left a pipe
    // open.
    out_closed_ = err_closed_ = true;
    // Gives the exit code, or 128 plus the signal number; for example, SIGKILL (9) gives 137.
    exit_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    changed_.notify_all();
  }
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool RunningProcess::running() {
  const std::lock_guard lock(mutex_);
  if (exit_status_) return false;
  // The reader reaps only after recording the status, so the pid is still ours.
  siginfo_t info{};
  // A waitid failure counts as not running.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

bool RunningProcess::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // The wait also stops once both streams have closed, since the text can no longer arrive.
  changed_.wait_for(lock, deadline,
                    [&] { return out_.find(text) != std::string::npos || (out_closed_ && err_closed_); });
  return out_.find(text) != std::string::npos;
}

bool RunningProcess::wait_for_error(std::string_view text, std::size_t from, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // The size check keeps a `from` at or past the end from matching; for example, from = 10 on 10
  // bytes finds nothing, even for empty text.
  const auto found = [&] { return err_.size() > from && err_.find(text, from) != std::string::npos; };
  changed_.wait_for(lock, deadline, [&] { return found() || (out_closed_ && err_closed_); });
  return found();
}

bool RunningProcess::wait_for_output_end(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return out_closed_; });
}

std::optional<int> RunningProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, deadline, [&] { return exit_status_.has_value(); });
  // This is nullopt at the deadline, and the child keeps running.
  return exit_status_;
}

std::string RunningProcess::out() const {
  const std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningProcess::err() const {
  const std::lock_guard lock(mutex_);
  return err_;
}

ProcessResult RunningProcess::stop(int signal, std::chrono::milliseconds deadline) {
  bool timed_out = false;
  {
    std::unique_lock lock(mutex_);
    // No signal is sent once the status is known, since the pid may already be reaped and reused.
    if (!exit_status_) kill(pid_, signal);
    if (!changed_.wait_for(lock, deadline, [&] { return exit_status_.has_value(); })) {
      timed_out = true;
      kill_locked();
    }
  }
  // The join happens outside the lock because the reader needs mutex_ to finish.
  if (reader_.joinable()) reader_.join();
  const std::lock_guard lock(mutex_);
  if (timed_out) {
    ADD_FAILURE() << "stopping with signal " << signal << ": "
                  << expiry_report(program_, args_, deadline, out_, err_, {});
  }
  return ProcessResult{exit_status_.value_or(-1), timed_out, out_, err_};
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    // The deadline is checked after the attempt, so even a zero deadline tries once; otherwise it
    // retries every 20 ms.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind to port 0");
  }
  // The socket is closed before returning, so another program may take the port before the caller
  // uses it.
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vl::test
