// The Post of the access layers on the run time's threads.
#pragma once

#include "app/access_layers.h"

namespace boost::asio {
class io_context;
}

namespace vl_api {

Post post_to(boost::asio::io_context& io);

}  // namespace vl_api
