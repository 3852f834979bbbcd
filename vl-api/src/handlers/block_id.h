// The block number of GET /blocks/:id.
#pragma once

#include <cstdint>
#include <string_view>

namespace vl_api {

// An optional single "+" and one or more ASCII digits, at most 2^64 - 1.
// Any other text asks for block 0: an id that is not a number is no error.
std::uint64_t parse_block_id(std::string_view text);

}  // namespace vl_api
