// The number of files (sockets included) the process may hold open.
#pragma once

#include <cstddef>

namespace vl {

// Raises the soft limit on open files to the hard limit and returns the
// limit now in force (the old one if raising failed).
std::size_t raise_file_limit();

// The connections a server may hold within `file_limit`, keeping `reserved`
// descriptors for everything else the process opens (at least one connection).
std::size_t connections_within(std::size_t file_limit, std::size_t reserved);

}  // namespace vl
