#pragma once

#include <cstddef>

namespace vl {

// Hands memory that the allocator keeps after a large holder went (a
// connection, a peer, a flood) back to the system. Peaks under 1 MiB are not
// worth a trim, and trims are spaced at least a second apart process-wide,
// because malloc_trim walks every arena under their locks.
// Safe from any thread. False when a trim was due but came too soon after the
// last: call again a second later, or the memory freed since stays held.
bool release_memory_after(std::size_t peak_bytes);

}  // namespace vl
