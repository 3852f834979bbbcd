// A program started in the background for tests that talk to it while it
// runs (a server, say): its output is collected as it comes, a test waits for
// a line with a deadline, and the process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class SpawnedProcess {
 public:
  SpawnedProcess(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
                 const std::map<std::string, std::optional<std::string>>& env);
  ~SpawnedProcess();  // kills (SIGKILL) and reaps the process if it still runs
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Waits until standard output holds a line containing `text`, or the process
  // has ended and both streams are closed, or the deadline passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end on its own; nullopt when it still runs at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  void read_loop(int out_fd, int err_fd);
  bool streams_closed_locked() const { return out_closed_ && err_closed_; }

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::optional<int> exit_status_;
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read
// back and released, for programs that must be told their port up front.
unsigned short free_tcp_port();

}  // namespace vl::test
