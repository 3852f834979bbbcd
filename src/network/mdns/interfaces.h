// The host's IPv4 interfaces that mDNS can use, and how the set changed
// since the last look: interfaces come and go while the node runs (a link
// brought up late, a container's network attached after start, multicast
// switched on or off).
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::p2p::mdns {

struct MulticastInterface {
  unsigned index = 0;         // the kernel's interface index
  std::uint32_t address = 0;  // its first IPv4 address, host byte order
  bool operator==(const MulticastInterface&) const = default;
};

// Every interface that is up, can multicast and has an IPv4 address, once
// each, in index order; empty when the system cannot list them.
std::vector<MulticastInterface> multicast_interfaces();

struct InterfaceChanges {
  std::vector<MulticastInterface> gone;      // in `before`, not in `now`
  std::vector<MulticastInterface> appeared;  // in `now`, not in `before`
};

// An interface whose address changed counts as gone and appeared again, so
// that its group membership follows the new address.
InterfaceChanges compare(const std::vector<MulticastInterface>& before, const std::vector<MulticastInterface>& now);

}  // namespace velmora::p2p::mdns
