// The service's one outgoing HTTP client, shared by every request: libcurl's
// multi interface driven by a few threads of its own, so that a call never
// blocks the server's I/O threads; the calls share their connections, at most
// `max_host_connections` to one host in all. Proxies come from the standard
// environment variables.
//
// Every call has a connect deadline and an overall deadline: a peer that
// accepts the connection and then never answers must not hold a request, and
// its connection, for ever. A call whose caller went away is abandoned: its
// connection is closed and its callback never runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http/caller.h"
#include "common/result.h"

namespace vl_api {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the call to the last byte of the answer. Generous: a
  // large block read from a busy node still fits.
  std::chrono::milliseconds request_timeout{30'000};
  // Answers longer than this are cut off as a failed read.
  std::size_t max_answer_bytes = 64 * 1024 * 1024;
  // Connections opened to one host at most; further calls wait for one to
  // come free instead of running into the peer's own connection cap.
  long max_host_connections = 64;
  // Threads, each with its own libcurl loop and an equal share of the
  // connections; calls go to them in turn. One loop's thread alone caps the
  // calls per second far below what the node answers.
  std::size_t loops = 4;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Stage {
    Send,  // no answer head arrived: bad URL, refused, dropped, timed out
    Read,  // the head arrived but the body could not be read whole
  };
  Stage stage = Stage::Send;
  std::string description;
};

using HttpOutcome = vl::Result<HttpAnswer, HttpFailure>;
// Runs once per call on the client's own thread, unless the call was
// abandoned: keep it short.
using HttpDone = std::function<void(HttpOutcome outcome)>;

class HttpClient {
 public:
  // Initialises libcurl and its TLS library for the process, once; call it
  // before other threads run. Repeated calls give the first outcome.
  static vl::Result<void, std::string> init_library();
  // Builds the client and starts its thread; fails when the library could
  // not be initialised.
  static vl::Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  // Stops the thread; calls still in flight are abandoned without their
  // callbacks running.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one POST of `body` with the given Content-Type and no retry. Safe
  // from any thread. When `caller` goes away first, the call is abandoned.
  // `timeout` replaces the options' request_timeout for this call.
  void post(std::string url, std::string content_type, std::string body, HttpDone done,
            std::shared_ptr<vl::http::Caller> caller = nullptr,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl_api
