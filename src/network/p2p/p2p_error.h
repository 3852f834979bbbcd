// The error value of the peer-to-peer layer: a text for logs and callers.
#pragma once

#include <string>

namespace velmora::p2p {

struct P2pError {
  std::string message;
};

}  // namespace velmora::p2p
