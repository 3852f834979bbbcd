#include "network/mdns/mdns_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"

namespace velmora::p2p::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "velmora::network";
// Answers to a burst of queries are merged into one per this span, so a
// flood of queries cannot make us flood the link.
constexpr auto kAnswerSpacing = std::chrono::milliseconds(200);
constexpr auto kExpiryTick = std::chrono::seconds(1);

std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    out.emplace_back(ntohl(in->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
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
        local(std::move(local)),
        config(config),
        handler(std::move(handler)),
        instance(random_instance_name()) {}

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  asio::steady_timer query_timer;
  asio::steady_timer answer_timer;
  asio::steady_timer expiry_timer;
  PeerId local;
  MdnsConfig config;
  Handler handler;
  std::string instance;
  std::vector<asio::ip::address_v4> interfaces;
  std::vector<std::string> advertised;
  Discovery discovery;
  bool answer_pending = false;
  bool stopped = false;

  vl::Result<void, std::string> open() {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return vl::Err(ec.message());
    const auto group = asio::ip::make_address_v4(kGroup);
    for (const auto& address : multicast_interfaces()) {
      socket.set_option(asio::ip::multicast::join_group(group, address), ec);
      if (ec) {
        vl::log::debug(kTarget, fmt::format("mDNS cannot join the group on {}: {}", address.to_string(), ec.message()));
        continue;
      }
      interfaces.push_back(address);
    }
    if (interfaces.empty()) return vl::Err(std::string("no IPv4 interface can join the mDNS group"));
    return {};
  }

  void send(const std::vector<std::uint8_t>& packet) {
    const udp::endpoint group(asio::ip::make_address_v4(kGroup), kPort);
    for (const auto& address : interfaces) {
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
      if (!ec) socket.send_to(asio::buffer(packet), group, 0, ec);
      if (ec) vl::log::debug(kTarget, fmt::format("mDNS send on {} failed: {}", address.to_string(), ec.message()));
    }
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
      auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                           asio::as_tuple(asio::use_awaitable));
      if (stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto packet = read_packet(std::span(buffer.data(), size));
      if (!packet) {
        vl::log::debug(kTarget, fmt::format("Unreadable mDNS packet from {}: {}", from.address().to_string(), packet.error()));
        continue;
      }
      vl::log::debug(kTarget, fmt::format("mDNS {} from {}", packet->is_response() ? "response" : "query",
                                          from.address().to_string()));
      if (asks_for_service(*packet)) {
        schedule_answer();
        continue;
      }
      auto fresh = discovery.announced(read_announcements(*packet, local), std::chrono::steady_clock::now());
      if (!fresh.empty()) handler(MdnsDiscovered{std::move(fresh)});
    }
  }

  asio::awaitable<void> query_loop() {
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
      if (!gone.empty()) handler(MdnsExpired{std::move(gone)});
    }
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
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

void report_end(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    vl::log::error(kTarget, fmt::format("mDNS stopped: {}", e.what()));
  }
}

}  // namespace

void MdnsService::start() {
  auto impl = impl_;
  asio::co_spawn(impl->strand, [impl]() { return impl->receive_loop(); }, report_end);
  asio::co_spawn(impl->strand, [impl]() { return impl->query_loop(); }, report_end);
  asio::co_spawn(impl->strand, [impl]() { return impl->expiry_loop(); }, report_end);
}

}  // namespace velmora::p2p::mdns
