/*
 * Each request the server delivers is stored with its responder under one mutex and never answered
 * here; the accessors read them by index under that lock, and the destructor drops the held
 * responders before the server stops.
 */
#include "tests/unit/http/holding_server.h"

#include <utility>

namespace vl::http::test {

HoldingServer::HoldingServer() : server_(options()) {}

HoldingServer::~HoldingServer() {
  // Declared before the lock, so the swapped-out responders are destroyed after the lock is
  // released.
  std::vector<Responder> held;
  const std::lock_guard lock(mutex_);
  held.swap(held_);
}

std::size_t HoldingServer::held() {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

Responder HoldingServer::responder(std::size_t i) {
  const std::lock_guard lock(mutex_);
  // `at` throws std::out_of_range when `i` is not below held().
  return held_.at(i);
}

std::string HoldingServer::body(std::size_t i) {
  const std::lock_guard lock(mutex_);
  return requests_.at(i).body;
}

Options HoldingServer::options() {
  Options o;
  o.on_request = [this](Request request, Responder respond) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    held_.push_back(std::move(respond));
  };
  return o;
}

}  // namespace vl::http::test
