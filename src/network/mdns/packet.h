// The DNS message subset that libp2p peers use to find each other on a local
// network: one PTR question for the service, and answers of a PTR to the
// peer's instance name with one TXT "dnsaddr=<multiaddr>/p2p/<peer id>" per
// address. Packets come from anyone on the link, so the reader bounds every
// length and follows name pointers only backwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::string_view kGroup = "224.0.0.251";
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;  // dotted, without the final dot
  std::uint16_t type = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string ptr;               // PTR: the target name
  std::vector<std::string> txt;  // TXT: the character strings
};

struct Packet {
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> additionals;  // authority records are skipped
  bool is_response() const { return (flags & 0x8000) != 0; }
};

vl::Result<Packet, std::string> read_packet(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> write_query();
// `addresses` are full dnsaddr values (each ending in /p2p/<our id>); those
// that do not fit a TXT string are left out.
std::vector<std::uint8_t> write_response(std::string_view instance_name, const std::vector<std::string>& addresses,
                                         std::uint32_t ttl);

// A query we should answer: its first question names the service.
bool asks_for_service(const Packet& packet);

struct Announcement {
  PeerId peer;
  Multiaddr address;  // without the /p2p suffix, as one dials it
  std::uint32_t ttl = 0;
};

// The peers a response announces, skipping `local` and anything malformed:
// a PTR answer for the service is needed, and each TXT (answers or
// additionals) holding "dnsaddr=" with a /p2p/<id> suffix gives one address.
std::vector<Announcement> read_announcements(const Packet& packet, const PeerId& local);

}  // namespace velmora::p2p::mdns
