// The service's one outgoing HTTP client, shared by every request: libcurl
// with a connection cache shared across threads, so that calls to the node
// reuse their connections. Proxies come from the standard environment
// variables; there is no request or connect timeout of the client's own.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace vl_api {

class HttpClient {
 public:
  // Initialises libcurl and its TLS library for the process, once; call it
  // before other threads run. Repeated calls give the first outcome.
  static vl::Result<void, std::string> init_library();
  // Builds the client; fails when the library could not be initialised.
  static vl::Result<std::shared_ptr<HttpClient>, std::string> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The share handle (CURLSH*) to attach to each easy handle.
  void* share_handle() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl_api
