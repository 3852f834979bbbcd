// The swarm's listening and dialling: see swarm_impl.h.
#include <boost/asio/connect.hpp>

#include "common/spawn.h"
#include "network/p2p/swarm_impl.h"

namespace velmora::p2p {

using namespace detail;
using tcp = asio::ip::tcp;

namespace {

Multiaddr address_of(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  return Multiaddr({Component{ip.is_v4() ? Protocol::Ip4 : Protocol::Ip6, ip.to_string()},
                    Component{Protocol::Tcp, std::to_string(endpoint.port())}});
}

}  // namespace

// Runs once per listener on the strand. Each accepted socket is recorded in pending_in and its
// upgrade is spawned as a task of its own, so this loop goes straight back to accepting. The loop
// ends on shut_down or once the acceptor is closed.
awaitable<void> Swarm::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  // Holds the Impl alive across every suspension of this coroutine.
  auto self = shared_from_this();
  while (!shut_down) {
    boost::system::error_code ec;
    // With every place taken, connections wait in the listen backlog until
    // one is given back (the kernel drops them past it), rather than being
    // upgraded only to be refused.
    while (full() && !shut_down) co_await room_made.async_wait(asio::redirect_error(use_awaitable, ec));
    // The wait also ends when close_all cancels room_made, so shut_down is checked again before
    // accepting.
    if (shut_down) co_return;
    // Bound to the strand, so the socket's handlers run where the strand-only state may be
    // touched.
    tcp::socket socket(strand);
    co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // close_all closes the acceptor, and ending here stops the loop from spinning on the errors
      // a closed acceptor keeps returning.
      if (shut_down || !acceptor->is_open()) co_return;
      // Cancelled as the last place was taken, a connection that died in the
      // backlog, or a full fd table.
      continue;
    }
    // The peer may already be gone; the error events then carry an empty Multiaddr.
    tcp::endpoint remote_endpoint = socket.remote_endpoint(ec);
    const Multiaddr remote = ec ? Multiaddr() : address_of(remote_endpoint);
    if (full()) {
      // Taken just as the last place went: it would only be refused once upgraded.
      socket.close(ec);
      emit(IncomingConnectionError{remote, P2pError::limit("connection limit reached")});
      continue;
    }
    // With a limit of zero the eviction loop below would never stop, since every size is at least
    // zero, so the socket is refused outright.
    if (config.max_pending_incoming == 0) {
      socket.close(ec);
      emit(IncomingConnectionError{remote, P2pError::limit("too many pending incoming connections")});
      continue;
    }
    // Ids only grow, so begin() is the oldest upgrade. Closing its socket makes that upgrade fail;
    // upgrade_inbound then finds its id gone and reports the eviction.
    while (pending_in.size() >= config.max_pending_incoming) {
      auto oldest = pending_in.begin();
      oldest->second->close(ec);
      pending_in.erase(oldest);
    }
    const std::uint64_t pending_id = next_pending_id++;
    // Shared, so both pending_in and the watchdog can close it while the upgrade runs.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    pending_in.emplace(pending_id, shared);
    vl::spawn(strand, upgrade_inbound(shared, pending_id, remote), vl::TaskKind::connection, "p2p inbound upgrade");
  }
}

awaitable<void> Swarm::Impl::upgrade_inbound(std::shared_ptr<tcp::socket> socket, std::uint64_t pending_id,
                                             Multiaddr remote) {
  auto self = shared_from_this();
  // When upgrade_timeout passes first, the watchdog closes the socket, which makes upgrade()
  // return an error.
  const auto timer = watchdog(socket);
  auto upgraded = co_await upgrade(*socket, identity, false, std::nullopt);
  // Read before cancel(): only a timer that really fired sets the flag, and the flag is what tells
  // a timeout apart from any other failure.
  const bool timed_out = timer.timed_out();
  timer.cancel();
  // An erase that removes nothing means accept_loop evicted this socket or close_all cleared
  // pending_in. A successful upgrade is then thrown away and reported as evicted.
  const bool evicted = pending_in.erase(pending_id) == 0;
  if (evicted && upgraded) upgraded = vl::Err(P2pError::limit("closed to make room for a newer connection"));
  if (!upgraded) {
    emit(IncomingConnectionError{remote, timed_out ? P2pError::timeout("upgrade timed out") : upgraded.error()});
    co_return;
  }
  // establish can still refuse, for instance when the swarm filled up or shut down during the
  // upgrade.
  if (auto r = establish(std::move(*upgraded), remote, Endpoint::Listener); !r) {
    emit(IncomingConnectionError{remote, r.error()});
  }
}

// dial() raised pending_outgoing before spawning this task. Each exit lowers it exactly once,
// either through fail or just before establish.
awaitable<void> Swarm::Impl::dial_outbound(Multiaddr address) {
  auto self = shared_from_this();
  // dial() checked that tcp_target() is present before spawning this task.
  const auto target = *address.tcp_target();
  const auto expected = address.peer_id();
  auto socket = std::make_shared<tcp::socket>(strand);
  // The deadline starts here. Closing the socket ends a connect or upgrade still in progress, but
  // not the name resolution, which runs on its own resolver.
  const auto timer = watchdog(socket);
  auto fail = [&](P2pError error) {
    timer.cancel();
    --pending_outgoing;
    emit(OutgoingConnectionError{address, std::move(error)});
  };
  tcp::resolver resolver(strand);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 asio::redirect_error(use_awaitable, ec));
  if (ec) {
    fail(P2pError::refused("cannot resolve " + target.host + ": " + ec.message()));
    co_return;
  }
  // Keep to the address family the multiaddress names.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    const auto ip = entry.endpoint().address();
    if ((target.host_protocol == Protocol::Ip4 || target.host_protocol == Protocol::Dns4) && !ip.is_v4()) continue;
    if ((target.host_protocol == Protocol::Ip6 || target.host_protocol == Protocol::Dns6) && !ip.is_v6()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    fail(P2pError::refused("no address for " + target.host));
    co_return;
  }
  // Tries the endpoints in order until one connects.
  co_await asio::async_connect(*socket, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // A watchdog close shows up as a plain connect error, so the fired flag decides which error is
    // reported.
    fail(timer.timed_out() ? P2pError::timeout("connect timed out")
                           : P2pError::refused("connect failed: " + ec.message()));
    co_return;
  }
  auto upgraded = co_await upgrade(*socket, identity, true, expected);
  if (!upgraded) {
    fail(timer.timed_out() ? P2pError::timeout("upgrade timed out") : upgraded.error());
    co_return;
  }
  // The dial stops counting as pending before establish, whichever way establish ends.
  timer.cancel();
  --pending_outgoing;
  if (auto r = establish(std::move(*upgraded), address, Endpoint::Dialer); !r) {
    emit(OutgoingConnectionError{address, r.error()});
  }
}

// Only literal ip4 or ip6 hosts without a peer id are accepted, since a DNS name gives no single
// address to bind.
awaitable<vl::Result<Multiaddr, P2pError>> Swarm::Impl::listen(Multiaddr address) {
  if (shut_down) co_return vl::Err(P2pError{"swarm is shut down"});
  const auto target = address.tcp_target();
  if (!target || (target->host_protocol != Protocol::Ip4 && target->host_protocol != Protocol::Ip6) ||
      address.peer_id()) {
    co_return vl::Err(P2pError{"cannot listen on " + address.to_string()});
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(target->host, ec);
  if (ec) co_return vl::Err(P2pError{"cannot listen on " + address.to_string()});
  const tcp::endpoint endpoint(ip, target->port);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  if (acceptor->open(endpoint.protocol(), ec); ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
  if (acceptor->bind(endpoint, ec); ec) {
    co_return vl::Err(P2pError::io("listen on " + address.to_string() + ": " + ec.message()));
  }
  // The backlog is also where accept_loop leaves connections waiting while every place is taken.
  if (acceptor->listen(config.listen_backlog, ec); ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
  // The bound endpoint is reported rather than the requested one, because port 0 lets the kernel
  // choose the port.
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) co_return vl::Err(P2pError::io("listen: " + ec.message()));
  acceptors.push_back(acceptor);
  vl::spawn(strand, accept_loop(acceptor), vl::TaskKind::essential, "p2p listener");
  Multiaddr out = address_of(bound);
  emit(NewListenAddress{out});
  co_return out;
}

// Returns as soon as the dial is started. The outcome arrives later as a ConnectionEstablished or
// OutgoingConnectionError event.
awaitable<vl::Result<void, P2pError>> Swarm::Impl::dial(Multiaddr address) {
  if (shut_down) co_return vl::Err(P2pError{"swarm is shut down"});
  if (!address.tcp_target()) co_return vl::Err(P2pError{"cannot dial " + address.to_string() + ": no TCP address"});
  // An address without a peer id compares unequal here and is allowed.
  if (address.peer_id() == local_peer) co_return vl::Err(P2pError{"cannot dial our own peer id"});
  if (pending_outgoing >= config.max_pending_outgoing) {
    co_return vl::Err(P2pError::limit("too many pending outgoing connections"));
  }
  // Counted before spawning, so dials that follow at once see this one against the limit.
  ++pending_outgoing;
  vl::spawn(strand, dial_outbound(std::move(address)), vl::TaskKind::connection, "p2p dial");
  co_return vl::Result<void, P2pError>();
}

}  // namespace velmora::p2p
