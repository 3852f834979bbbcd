// The error value of the peer-to-peer layer: a kind that callers act on (the
// peer table counts failures by it) and a text for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::p2p {

enum class P2pErrorKind : std::uint8_t {
  Other,              // local misuse, bad addresses, anything not below
  Io,                 // the socket or the connection went away
  Timeout,            // a deadline passed: connect, upgrade, negotiation
  Refused,            // the remote refused: connection refused, protocol "na", dial refused at once
  ProtocolViolation,  // the remote broke a wire protocol
  PeerIdMismatch,     // the authenticated peer is not the one the address named
  Limit,              // a connection, stream, queue or size limit was reached
  NotConnected,       // no open connection to that peer, or that connection is gone: its close was told already
};

// `message` comes first so that P2pError{"text"} keeps meaning "kind Other".
struct P2pError {
  std::string message;
  P2pErrorKind kind = P2pErrorKind::Other;

  static P2pError io(std::string m) { return {std::move(m), P2pErrorKind::Io}; }
  static P2pError timeout(std::string m) { return {std::move(m), P2pErrorKind::Timeout}; }
  static P2pError refused(std::string m) { return {std::move(m), P2pErrorKind::Refused}; }
  static P2pError protocol(std::string m) { return {std::move(m), P2pErrorKind::ProtocolViolation}; }
  static P2pError mismatch(std::string m) { return {std::move(m), P2pErrorKind::PeerIdMismatch}; }
  static P2pError limit(std::string m) { return {std::move(m), P2pErrorKind::Limit}; }
  static P2pError not_connected(std::string m) { return {std::move(m), P2pErrorKind::NotConnected}; }
};

inline std::string_view to_string(P2pErrorKind kind) {
  switch (kind) {
    case P2pErrorKind::Other: return "other";
    case P2pErrorKind::Io: return "io";
    case P2pErrorKind::Timeout: return "timeout";
    case P2pErrorKind::Refused: return "refused";
    case P2pErrorKind::ProtocolViolation: return "protocol violation";
    case P2pErrorKind::PeerIdMismatch: return "peer id mismatch";
    case P2pErrorKind::Limit: return "limit";
    case P2pErrorKind::NotConnected: return "not connected";
  }
  return "other";
}

}  // namespace velmora::p2p
