/*
 * Lists the host's up, multicast-capable IPv4 interfaces from getifaddrs, keyed by kernel index,
 * and diffs two such lists so a caller can leave and join the group as interfaces change.
 */
#include "network/mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace velmora::p2p::mdns {

std::vector<MulticastInterface> multicast_interfaces() {
  std::vector<MulticastInterface> out;
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so there is nothing to free and the list is empty.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    // One membership per interface: the kernel refuses a second join of the
    // group on an interface that has several addresses.
    const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& i) { return i.index == index; });
    if (listed) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The first IPv4 entry seen for an index wins; later addresses on that interface are skipped
    // by the check above.
    out.push_back(MulticastInterface{index, ntohl(in->sin_addr.s_addr)});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
  return out;
}

// Equality covers both index and address, so an interface whose address changed lands in both
// lists.
InterfaceChanges compare(const std::vector<MulticastInterface>& before, const std::vector<MulticastInterface>& now) {
  InterfaceChanges changes;
  const auto in = [](const std::vector<MulticastInterface>& set, const MulticastInterface& i) {
    return std::find(set.begin(), set.end(), i) != set.end();
  };
  for (const auto& i : before) {
    if (!in(now, i)) changes.gone.push_back(i);
  }
  for (const auto& i : now) {
    if (!in(before, i)) changes.appeared.push_back(i);
  }
  return changes;
}

}  // namespace velmora::p2p::mdns
