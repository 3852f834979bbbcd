/*
 * Owns a pool of at least one thread running the I/O context; a work guard keeps run() from
 * returning while the context is idle.
 */
#include "runtime.h"

#include <algorithm>

namespace vl_node {

Runtime::Runtime(unsigned worker_threads) : work_(context_.get_executor()) {
  const unsigned count = std::max(1u, worker_threads);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  workers_.clear();  // joins
}

}  // namespace vl_node
