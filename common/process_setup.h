// What both programs do first, before any thread starts or any file opens.
#pragma once

namespace vl {

// A reader that goes away (`vl-node start | head -n 3`) must not end the
// program: SIGPIPE is ignored, and a failed write reports EPIPE to whoever
// wrote, which drops the line. A standard descriptor (0, 1, 2) that is closed
// at start is pointed at /dev/null, so that no file opened later takes its
// number and receives log lines or error text. Large memory blocks are handed
// back to the system as soon as they are freed (return_large_blocks_at_once).
void prepare_process();

}  // namespace vl
