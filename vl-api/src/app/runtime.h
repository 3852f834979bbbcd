// The service's asynchronous run time: one I/O context served by a pool of
// threads, one per processor core. A failure that escapes a task on one of
// them is written to standard error and the thread carries on serving.
#pragma once

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vl_api {

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  // Joins the pool on the calling thread; returns only if the run time stops.
  void serve_on_this_thread();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl_api
