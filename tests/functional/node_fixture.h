// A real `vl-node start` in a scratch directory, serving JSON-RPC on a port
// that was free when it started, and the ways the tests talk to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/http/http_client.h"

namespace vl::test {

using Env = std::map<std::string, std::optional<std::string>>;

class StartedNode {
 public:
  // Starts the node with `--rpc-port` and `extra_args`; colour off, the default
  // log filter unless `env` says otherwise. Fails the test if it never listens.
  explicit StartedNode(std::vector<std::string> extra_args = {}, Env env = {});

  std::uint16_t port() const { return port_; }
  RunningProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

  // One POST to "/" on a fresh connection.
  vl::http::test::ClientResponse post(std::string_view body, std::string_view content_type = "application/json");
  // The answer body of a POST that must be answered 200 with the JSON content type.
  std::string call(std::string_view body);

 private:
  TempDir dir_;
  std::unique_ptr<RunningProcess> process_;
  std::uint16_t port_ = 0;
};

// Arguments for a start on `port` in `dir`.
std::vector<std::string> start_args(std::uint16_t port, const std::vector<std::string>& extra = {});

}  // namespace vl::test
