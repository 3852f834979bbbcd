// The real vl-api run in a scratch directory on a free port, and the requests
// tests send it with the curl program.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace vl::test {

using Env = std::map<std::string, std::optional<std::string>>;

class ApiProcess {
 public:
  // Starts vl-api in `dir` with colour off, the default log filter and no
  // inherited VL_ settings; `env` adds to that. Unless `env` sets VL_PORT, a
  // free port is chosen (and chosen again should another program take it first).
  // `wait_ready`: wait for the ready line, else for the process to end.
  ApiProcess(const TempDir& dir, Env env = {}, bool wait_ready = true);

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }
  std::string base_url() const;
  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }
  std::optional<int> wait_for_exit() { return process_->wait_for_exit(); }
  pid_t pid() const { return process_->pid(); }
  // Standard output without timestamps and levels: "INFO vl_api: ..." per line.
  std::vector<std::string> log_lines() const;

 private:
  std::unique_ptr<RunningProcess> process_;
  unsigned short port_ = 0;
  bool ready_ = false;
};

struct HttpAnswer {
  std::string version = {};  // "HTTP/1.1", "HTTP/2"
  int status = 0;
  std::map<std::string, std::string> headers = {};  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string("(absent)") : it->second;
  }
};

// Sends one request with curl; `extra` are further curl arguments.
HttpAnswer http_request(const std::string& url, const std::string& method, std::vector<std::string> extra = {});

}  // namespace vl::test
