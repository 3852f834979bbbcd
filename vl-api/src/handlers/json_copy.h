// Copies a JSON value from the node's text into an answer with the members
// of every object in ascending byte order of their names. Numbers are copied
// as the node wrote them, never through a double or a 64-bit integer: an
// amount above 2^64 - 1 comes out digit for digit.
#pragma once

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace vl_api {

// Reads one value at the reader's position and writes it to `out`, whose
// key order decides the members' order.
vl::json::Status copy_json_value(vl::json::Reader& in, vl::json::Writer& out);

}  // namespace vl_api
