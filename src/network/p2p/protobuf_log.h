// Where protobuf's own messages go. It reports what it refuses while parsing
// (a message without its required fields, a text field that is not UTF-8)
// as a line on standard error each time. In the node it parses nothing but what
// peers send, so a peer could write there at will, past the log filter.
#pragma once

namespace velmora::p2p {

// From now on protobuf's messages are log events of the target
// "velmora::network::protobuf": debug, or error for those it ends the process
// on. The refusal itself still reaches the caller as a failed parse.
void route_protobuf_log();

}  // namespace velmora::p2p
