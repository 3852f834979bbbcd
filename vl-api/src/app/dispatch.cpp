/*
 * Returns a function that queues work on the io_context, which must outlive it.
 */
#include "app/dispatch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vl_api {

Post post_to(boost::asio::io_context& io) {
  return [&io](std::function<void()> work) { boost::asio::post(io, std::move(work)); };
}

}  // namespace vl_api
