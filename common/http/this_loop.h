// The event loop that runs the calling thread, for code that does its own I/O
// where a request is served instead of handing it to threads of its own and
// back: each hand-off wakes another thread, which costs more than the I/O.
#pragma once

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vl::http {

// The io_context of the server loop running on this thread; null on any other
// thread. It ends with that loop, so whatever is made on it must end with it
// too: an io_context service is the place to keep such objects.
boost::asio::io_context* this_loop();

}  // namespace vl::http
