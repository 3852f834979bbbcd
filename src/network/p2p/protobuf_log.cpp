/*
 * Sends protobuf's internal messages into the node's log instead of standard error.
 */
#include "network/p2p/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <string>
#include <string_view>

#include "common/log.h"

namespace velmora::p2p {
namespace {

constexpr std::string_view kTarget = "velmora::network::protobuf";

void to_log(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/, const std::string& message) {
  // Only fatal messages become errors; everything else, parse refusals included, stays at debug.
  if (level == google::protobuf::LOGLEVEL_FATAL) {
    vl::log::error(kTarget, message);
  } else {
    vl::log::debug(kTarget, message);
  }
}

}  // namespace

void route_protobuf_log() { google::protobuf::SetLogHandler(&to_log); }

}  // namespace velmora::p2p
