// What code running on a server loop keeps with that loop, and how work gets
// back onto it from any thread. Each loop ends what it holds when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vl_api {

// The slot `key` of the server loop running the calling thread, empty at
// first; null on a thread that runs no server loop. What it holds is kept
// for that loop alone and ends with it.
std::shared_ptr<void>* this_loop_slot(std::uint64_t key);

// Runs `work` on a server loop, from any thread: true, or false with `work`
// dropped once the loop has ended.
using LoopPost = std::function<bool(std::function<void()> work)>;
// The poster of the server loop running the calling thread; empty on a
// thread that runs no server loop.
LoopPost this_loop_post();

}  // namespace vl_api
