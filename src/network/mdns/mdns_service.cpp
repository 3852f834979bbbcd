#include "network/mdns/mdns_service.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/spawn.h"
#include "network/log_target.h"

namespace velmora::p2p::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

using velmora::network::kTarget;
// Answers to a burst of queries are merged into one per this span, so a
// flood of queries cannot make us flood the link.
constexpr auto kAnswerSpacing = std::chrono::milliseconds(200);
constexpr auto kExpiryTick = std::chrono::seconds(1);

std::string address_text(const MulticastInterface& i) { return asio::ip::address_v4(i.address).to_string(); }

// A socket on the kernel's routing notices for links and IPv4 addresses; -1
// when it cannot be had, and then the periodic look alone follows the changes.
int open_interface_notices() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string random_instance_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(63, 'a');
  for (char& c : name) c = kAlphabet[pick(device)];
  return name;
}

}  // namespace

struct MdnsService::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, PeerId local, MdnsConfig config, Handler handler)
      : strand(asio::make_strand(io)),
        socket(strand),
        query_timer(strand),
        answer_timer(strand),
        expiry_timer(strand),
        notices(strand),
        interface_timer(strand),
        local(std::move(local)),
        config(config),
        handler(std::move(handler)),
        instance(random_instance_name()) {}

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  asio::steady_timer query_timer;
  asio::steady_timer answer_timer;
  asio::steady_timer expiry_timer;
  asio::posix::stream_descriptor notices;
  asio::steady_timer interface_timer;
  PeerId local;
  MdnsConfig config;
  Handler handler;
  std::string instance;
  std::vector<MulticastInterface> joined;
  std::set<unsigned> refused;  // interface indexes whose join failed
  bool started = false;
  std::vector<std::string> advertised;
  Discovery discovery;
  bool answer_pending = false;
  bool stopped = false;

  // Binds the port; joins the group on the interfaces there are now, which
  // may be none. Only a socket the system refuses is an error.
  vl::Result<void, std::string> open() {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return vl::Err(ec.message());
    const int notices_fd = open_interface_notices();
    if (notices_fd >= 0) {
      notices.assign(notices_fd, ec);
      if (ec) ::close(notices_fd);
    }
    follow_interfaces();
    return {};
  }

  bool membership(int option, const MulticastInterface& i) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(asio::ip::make_address_v4(kGroup).to_uint());
    request.imr_address.s_addr = htonl(i.address);
    request.imr_ifindex = static_cast<int>(i.index);
    return ::setsockopt(socket.native_handle(), IPPROTO_IP, option, &request, sizeof request) == 0;
  }

  // Leaves the group where an interface went, joins it where one came, and
  // asks at once on each new one, so that peers there are found without
  // waiting for the next periodic query.
  void follow_interfaces() {
    const std::vector<MulticastInterface> now = config.interfaces();
    const InterfaceChanges changes = compare(joined, now);
    for (const MulticastInterface& i : changes.gone) {
      // The kernel refuses when the interface is gone already, and then has
      // dropped the membership itself.
      membership(IP_DROP_MEMBERSHIP, i);
      std::erase(joined, i);
      vl::log::debug(kTarget, fmt::format("mDNS left the group on {}", address_text(i)));
    }
    // A refusing interface never joined, so it is not among the gone: its
    // refusal is forgotten as it goes, and told again if it comes back.
    std::erase_if(refused, [&](unsigned index) {
      return std::none_of(now.begin(), now.end(), [&](const MulticastInterface& i) { return i.index == index; });
    });
    for (const MulticastInterface& i : changes.appeared) {
      if (!membership(IP_ADD_MEMBERSHIP, i)) {
        const std::string why = std::strerror(errno);
        // Tried again at every look; told once.
        if (refused.insert(i.index).second) {
          vl::log::debug(kTarget, fmt::format("mDNS cannot join the group on {}: {}", address_text(i), why));
        }
        continue;
      }
      refused.erase(i.index);
      joined.push_back(i);
      vl::log::debug(kTarget, fmt::format("mDNS joined the group on {}", address_text(i)));
      if (started) send_on(i, write_query());
    }
  }

  void send_on(const MulticastInterface& i, const std::vector<std::uint8_t>& packet) {
    const udp::endpoint group(asio::ip::make_address_v4(kGroup), kPort);
    const asio::ip::address_v4 address(i.address);
    boost::system::error_code ec;
    socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (!ec) socket.send_to(asio::buffer(packet), group, 0, ec);
    if (ec) vl::log::debug(kTarget, fmt::format("mDNS send on {} failed: {}", address.to_string(), ec.message()));
  }

  void send(const std::vector<std::uint8_t>& packet) {
    for (const MulticastInterface& i : joined) send_on(i, packet);
  }

  void answer() {
    if (advertised.empty()) return;
    send(write_response(instance, advertised, config.record_ttl_secs));
  }

  void schedule_answer() {
    if (answer_pending) return;
    answer_pending = true;
    answer_timer.expires_after(kAnswerSpacing);
    answer_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->answer_pending = false;
      if (!ec && !self->stopped) self->answer();
    });
  }

  asio::awaitable<void> receive_loop() {
    std::array<std::uint8_t, 9000> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, size] =
          co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto packet = read_packet(std::span(buffer.data(), size));
      if (!packet) {
        vl::log::debug(kTarget,
                       fmt::format("Unreadable mDNS packet from {}: {}", from.address().to_string(), packet.error()));
        continue;
      }
      vl::log::debug(kTarget, fmt::format("mDNS {} from {}", packet->is_response() ? "response" : "query",
                                          from.address().to_string()));
      if (asks_for_service(*packet)) {
        schedule_answer();
        continue;
      }
      auto fresh = discovery.announced(read_announcements(*packet, local), std::chrono::steady_clock::now());
      if (fresh.empty()) continue;
      // Called apart from the co_await: g++ 12 ends the temporaries of a
      // co_await expression too early, and the event would be freed under
      // whoever queued it.
      auto handled = handler(MdnsDiscovered{std::move(fresh)});
      co_await std::move(handled);
    }
  }

  asio::awaitable<void> query_loop() {
    started = true;
    for (;;) {
      send(write_query());
      query_timer.expires_after(config.query_interval);
      auto [ec] = co_await query_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped || ec) co_return;
    }
  }

  asio::awaitable<void> expiry_loop() {
    for (;;) {
      expiry_timer.expires_after(kExpiryTick);
      auto [ec] = co_await expiry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped || ec) co_return;
      auto gone = discovery.expire(std::chrono::steady_clock::now());
      if (gone.empty()) continue;
      auto handled = handler(MdnsExpired{std::move(gone)});
      co_await std::move(handled);
    }
  }

  asio::awaitable<void> interface_notices_loop() {
    if (!notices.is_open()) co_return;
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
      auto [ec] =
          co_await notices.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (stopped || ec) co_return;
      // What a notice says does not matter: any of them means look again.
      while (::recv(notices.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
      follow_interfaces();
    }
  }

  asio::awaitable<void> interface_check_loop() {
    for (;;) {
      interface_timer.expires_after(config.interface_check);
      auto [ec] = co_await interface_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped || ec) co_return;
      follow_interfaces();
    }
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    notices.close(ignored);
    interface_timer.cancel();
    query_timer.cancel();
    answer_timer.cancel();
    expiry_timer.cancel();
  }
};

MdnsService::MdnsService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

vl::Result<std::unique_ptr<MdnsService>, std::string> MdnsService::create(asio::io_context& io, PeerId local,
                                                                          MdnsConfig config, Handler handler) {
  auto impl = std::make_shared<Impl>(io, std::move(local), config, std::move(handler));
  if (auto opened = impl->open(); !opened) return vl::Err(std::move(opened).error());
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

MdnsService::~MdnsService() {
  asio::post(impl_->strand, [impl = impl_] { impl->stop(); });
}

void MdnsService::set_addresses(std::vector<Multiaddr> addresses) {
  std::vector<std::string> texts;
  for (const Multiaddr& address : addresses) {
    texts.push_back(address.with(Component{Protocol::P2p, impl_->local.to_base58()}).to_string());
  }
  asio::post(impl_->strand, [impl = impl_, texts = std::move(texts)]() mutable {
    const bool first = impl->advertised.empty();
    impl->advertised = std::move(texts);
    // Peers that asked before we had an address hear of us now.
    if (first && !impl->stopped) impl->answer();
  });
}

namespace {

// A loop's failure ends that loop alone, not the node. What it says is an
// ERROR line of the log; a failure that is no std::exception goes to
// vl::spawn, which writes it to standard error.
asio::awaitable<void> reporting_end(std::shared_ptr<MdnsService::Impl> impl,
                                    asio::awaitable<void> (MdnsService::Impl::*loop)()) {
  try {
    co_await (impl.get()->*loop)();
  } catch (const std::exception& e) {
    vl::log::error(kTarget, fmt::format("mDNS stopped: {}", e.what()));
  }
}

}  // namespace

void MdnsService::start() {
  const auto loop = [&](asio::awaitable<void> (Impl::*body)(), std::string_view name) {
    vl::spawn(impl_->strand, reporting_end(impl_, body), vl::TaskKind::connection, name);
  };
  loop(&Impl::receive_loop, "mDNS receive loop");
  loop(&Impl::query_loop, "mDNS query loop");
  loop(&Impl::expiry_loop, "mDNS expiry loop");
  loop(&Impl::interface_notices_loop, "mDNS interface notices loop");
  loop(&Impl::interface_check_loop, "mDNS interface check loop");
}

}  // namespace velmora::p2p::mdns
