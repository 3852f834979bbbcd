// What a thread that nobody joins must do before it reports itself ended.
#pragma once

namespace vl {

// Frees what the crypto library keeps for the calling thread. It would do so
// itself once the thread has ended, but a thread that counts itself gone
// before then lets its waiter go on, the process among them, while that state
// is still held.
void release_thread_state();

}  // namespace vl
