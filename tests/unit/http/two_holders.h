// Two connections' byte budgets on one server state, of a 2 MiB budget and
// 1 MiB per connection, without sockets: for the rules that decide between
// holders.
#pragma once

#include <boost/asio/io_context.hpp>

#include "common/http/detail/server_state.h"

namespace vl::http::test {

struct TwoHolders {
  static Options small_budget() {
    Options options;
    options.io_threads = 1;
    options.max_connection_bytes = 1024 * 1024;
    options.memory_budget_bytes = 2 * 1024 * 1024;
    return options;
  }

  boost::asio::io_context io;
  detail::ServerState state{io, small_budget()};
  detail::ByteBudget other{state};
  detail::ByteBudget self{state};
};

}  // namespace vl::http::test
