// Asio's own compiled code (the scheduler, the reactor, the socket calls),
// built once for every program rather than in each unit that uses Asio: every
// unit is compiled with BOOST_ASIO_SEPARATE_COMPILATION (the top
// CMakeLists.txt), and so parses and compiles only Asio's templates.
#include <boost/asio/impl/src.hpp>
