// The program's asynchronous run time: a pool of worker threads, one per
// processor core, serving one I/O context. Commands spawn their long-running
// tasks onto it; when the program ends the pool is stopped and any task still
// running is dropped without being awaited.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vl_node {

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  void shutdown();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> workers_;
};

}  // namespace vl_node
