/*
 * Runs one boost::asio io_context on a pool of std::jthread workers that the constructor starts. A
 * work guard keeps run() from returning while the queue is empty. run_serving calls run() again
 * after a task throws, first writing the exception text to standard error. The destructor releases
 * the guard and stops the context, and Impl's destruction then joins the workers before the
 * context itself is destroyed.
 */
#include "app/runtime.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vl_api {

struct Runtime::Impl {
  boost::asio::io_context context;
  // Without the guard, run() would return as soon as no work was queued, and the workers would
  // exit at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::jthread> workers;
};

namespace {

void run_serving(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;  // stopped
    } catch (const std::exception& e) {
      const std::string line = std::string(e.what()) + "\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned worker_threads) : impl_(std::make_unique<Impl>()) {
  // A count of zero still starts one worker.
  if (worker_threads == 0) worker_threads = 1;
  for (unsigned i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([this] { run_serving(impl_->context); });
  }
}

Runtime::~Runtime() {
  // stop() makes each run() return even while handlers are still queued.
  impl_->work.reset();
  impl_->context.stop();
}

boost::asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::serve_on_this_thread() { run_serving(impl_->context); }

}  // namespace vl_api
