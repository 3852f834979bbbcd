#pragma once

#include <cstddef>

namespace vl {

// Peaks under this are not worth a trim.
inline constexpr std::size_t kWorthTrimmingBytes = 1024 * 1024;

// Hands memory that the allocator keeps after a large holder went (a
// connection, a peer, a flood) back to the system. Peaks under 1 MiB are not
// worth a trim, and trims are spaced at least a second apart process-wide,
// because malloc_trim walks every arena under their locks.
// Safe from any thread. False when a trim was due but came too soon after the
// last: call again a second later, or the memory freed since stays held.
bool release_memory_after(std::size_t peak_bytes);

// Fixes the size from which the allocator maps each block of its own, so that
// freeing a large block (a request body, say) hands it back at once. Left to
// itself, the allocator raises that size to the largest block freed so far,
// after which such blocks come from its per-thread heaps, whose free tops a
// trim does not hand back. Call once at start, before other threads run.
void return_large_blocks_at_once();

}  // namespace vl
