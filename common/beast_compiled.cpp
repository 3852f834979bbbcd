// Beast's own compiled code (the HTTP parser, fields, WebSocket framing
// helpers), built once for every program: every unit is compiled with
// BOOST_BEAST_SEPARATE_COMPILATION (the top CMakeLists.txt). Apart from
// asio_compiled.cpp: together they would take longer than any other unit.
#include <boost/beast/src.hpp>
