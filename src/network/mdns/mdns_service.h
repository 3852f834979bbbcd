// Local discovery: answers "_p2p._udp.local" queries with our addresses,
// asks the link at start and every 300 s, and reports the (peer, address)
// pairs other peers announce and when each runs out. IPv4 only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "network/mdns/discovery.h"
#include "network/mdns/interfaces.h"

namespace boost::asio {
class io_context;
}

namespace velmora::p2p::mdns {

struct MdnsDiscovered {
  std::vector<PeerAddress> peers;
};
struct MdnsExpired {
  std::vector<PeerAddress> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

struct MdnsConfig {
  std::chrono::seconds query_interval{300};
  std::uint32_t record_ttl_secs = 360;
  // Interfaces come and go while the node runs; the kernel's notice brings a
  // look at once, and this periodic look catches what a lost notice would miss.
  std::chrono::milliseconds interface_check{2000};
  // Where each look reads the interfaces from; tests give lists of their own.
  std::function<std::vector<MulticastInterface>()> interfaces = multicast_interfaces;
};

class MdnsService {
 public:
  // Awaited on the service's strand before the next packet is read or the
  // next expiry looked at: a handler that waits holds discovery back, answers
  // to queries included, rather than letting its events pile up.
  using Handler = std::function<boost::asio::awaitable<void>(MdnsEvent)>;

  // Binds the shared mDNS port and joins the group on every IPv4 interface
  // that is up and can multicast, there now or coming later (there may be
  // none), and leaves it where one goes. Fails only when the system refuses
  // the socket. Nothing is sent before start(); from then on each interface
  // that comes is asked at once.
  static vl::Result<std::unique_ptr<MdnsService>, std::string> create(boost::asio::io_context& io, PeerId local,
                                                                      MdnsConfig config, Handler handler);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // What we answer with: addresses to dial us at, without the /p2p suffix.
  void set_addresses(std::vector<Multiaddr> addresses);
  void start();

  struct Impl;

 private:
  explicit MdnsService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::p2p::mdns
