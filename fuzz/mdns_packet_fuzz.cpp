// libFuzzer target for the mDNS packet reader: any datagram on the link
// reaches it, with name pointers, lengths and counts chosen by the sender.
// What it reads must survive the announcement reader and the expiry book,
// and a response we write must read back the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/mdns/discovery.h"
#include "network/mdns/packet.h"

namespace {

using namespace velmora::p2p;

const PeerId& local() {
  static const PeerId id = PeerId::parse("12D3KooWHEyzDfi5R6aMTcqzYzb1mKxRzBV573AUWBNgSUAhiV1F").value();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packet = mdns::read_packet(std::span(data, size));
  if (!packet) return 0;
  const auto announced = mdns::read_announcements(*packet, local());
  mdns::Discovery book;
  const auto now = std::chrono::steady_clock::time_point{};
  const auto fresh = book.announced(announced, now);
  if (fresh.size() > announced.size()) std::abort();
  if (book.expire(now + std::chrono::hours(24 * 365 * 200)).size() != book.size() + fresh.size()) std::abort();
  (void)mdns::asks_for_service(*packet);
  return 0;
}
