// The topic and publish frames the gossip tests share.
#pragma once

#include <string>

#include "network/gossipsub/router.h"

namespace velmora::p2p::gossipsub {

inline const std::string kTopic = "velmora-mainnet";

inline gpb::RPC publish_rpc(const gpb::Message& message) {
  gpb::RPC rpc;
  *rpc.add_publish() = message;
  return rpc;
}

}  // namespace velmora::p2p::gossipsub
