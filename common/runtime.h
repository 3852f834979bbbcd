// A program's asynchronous run time: one I/O context served by a pool of
// worker threads, one per processor core by choice of the caller. Tasks are
// spawned onto context(); shutdown() (and the destructor) stops the pool and
// drops any task still running without awaiting it.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace vl {

class Runtime {
 public:
  // What a worker does with a failure that escapes a task it runs.
  enum class TaskFailure {
    terminate,            // the failure ends the program through std::terminate
    report_and_continue,  // it is written to standard error and the thread carries on serving
  };

  explicit Runtime(unsigned worker_threads, TaskFailure on_failure = TaskFailure::terminate);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  // Runs `work` soon on one of the run time's threads: for work that must
  // leave a thread of its own (a database thread, say) without Asio in sight.
  void post(std::function<void()> work);
  // Joins the pool on the calling thread; returns only once the run time stops.
  void serve_on_this_thread();
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl
