/*
 * Runs one Asio io_context on a pool of jthreads. The work guard keeps run() from returning while
 * the queue is empty, so workers wait for tasks until shutdown drops the guard and stops the
 * context.
 */
#include "common/runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fatal.h"

namespace vl {

struct Runtime::Impl {
  TaskFailure on_failure;
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::jthread> workers;

  void serve() {
    if (on_failure == TaskFailure::terminate) {
      context.run();  // an escaping failure leaves the thread and terminates
      return;
    }
    // Under report_and_continue, run() is entered again after each escaped exception, so a worker
    // leaves only once the context is stopped.
    for (;;) {
      try {
        context.run();
        return;  // stopped
      } catch (const std::exception& e) {
        write_error_line(e.what());
      } catch (...) {
        write_error_line("a task failed");
      }
    }
  }
};

Runtime::Runtime(unsigned worker_threads, TaskFailure on_failure) : impl_(std::make_unique<Impl>()) {
  impl_->on_failure = on_failure;
  // Zero is raised to one, so there is always a worker.
  const unsigned count = std::max(1u, worker_threads);
  impl_->workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) impl_->workers.emplace_back([this] { impl_->serve(); });
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::post(std::function<void()> work) { boost::asio::post(impl_->context, std::move(work)); }

void Runtime::serve_on_this_thread() { impl_->serve(); }

void Runtime::shutdown() {
  // Dropping the guard and stopping the context make every run() return, so the join below ends.
  impl_->work.reset();
  impl_->context.stop();
  impl_->workers.clear();  // joins
}

}  // namespace vl
