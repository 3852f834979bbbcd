// Internal to the swarm's translation units: Asio helpers and the
// multistream-select negotiation over any byte channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "network/p2p/multistream.h"
#include "network/p2p/p2p_error.h"

namespace velmora::p2p::detail {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using Bytes = std::vector<std::uint8_t>;

// Whether the calling coroutine already runs on `strand`.
inline awaitable<bool> running_on(const Strand& strand) {
  const auto executor = co_await asio::this_coro::executor;
  const auto* target = executor.template target<Strand>();
  co_return target != nullptr&&* target == strand;
}

// Runs the awaitable that `make` returns on `strand` and hands its value back
// to the caller on the caller's own executor. co_spawn itself would need T to
// be default-constructible; our results are not.
template <class T, class Make>
awaitable<T> on_strand(const Strand& strand, Make make) {
  // Named first: g++ 12 miscompiles a co_await inside an if condition (tests/layering/check_co_await.cmake).
  const bool on_it = co_await running_on(strand);
  if (on_it) co_return co_await make();
  std::optional<T> out;
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  auto run = [&out, &make]() -> awaitable<void> { out.emplace(co_await make()); };
  co_await asio::co_spawn(strand, std::move(run), use_awaitable);
  co_return std::move(*out);
}

// A wake-up signal for coroutines on one strand: waiters re-check their
// condition after every notify, so a notify with nobody waiting is harmless.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Proposals a listener answers before it gives up on a dialer.
inline constexpr int kMaxProposals = 32;

// A channel offers: awaitable<Result<Bytes>> read_some() (empty = end of
// stream) and awaitable<Result<void>> write(Bytes).
template <class Channel>
awaitable<vl::Result<std::string, P2pError>> read_message(Channel& channel, MultistreamDecoder& decoder) {
  for (;;) {
    auto message = decoder.next();
    if (!message) co_return vl::Err(message.error());
    if (message->has_value()) co_return std::move(**message);
    auto bytes = co_await channel.read_some();
    if (!bytes) co_return vl::Err(bytes.error());
    if (bytes->empty()) co_return vl::Err(P2pError::io("closed during protocol negotiation"));
    decoder.feed(*bytes);
  }
}

// The dialer side: header and first protocol go out together, without
// waiting for the listener's header.
template <class Channel>
awaitable<vl::Result<std::string, P2pError>> select_protocol(Channel& channel, MultistreamDecoder& decoder,
                                                             const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return vl::Err(P2pError{"no protocol to propose"});
  Bytes first = encode_multistream_message(kMultistreamProtocol);
  const Bytes proposal = encode_multistream_message(protocols[0]);
  first.insert(first.end(), proposal.begin(), proposal.end());
  if (auto w = co_await channel.write(std::move(first)); !w) co_return vl::Err(w.error());
  auto header = co_await read_message(channel, decoder);
  if (!header) co_return vl::Err(header.error());
  if (*header != kMultistreamProtocol)
    co_return vl::Err(P2pError::protocol("peer does not speak " + std::string(kMultistreamProtocol)));
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (auto w = co_await channel.write(encode_multistream_message(protocols[i])); !w) co_return vl::Err(w.error());
    }
    auto answer = co_await read_message(channel, decoder);
    if (!answer) co_return vl::Err(answer.error());
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kMultistreamNa)
      co_return vl::Err(P2pError::protocol("unexpected negotiation answer '" + *answer + "'"));
  }
  co_return vl::Err(P2pError::refused("peer supports none of the proposed protocols"));
}

// The listener side: header first from the dialer, then proposals until one
// is supported. Everything else gets "na" ("ls" included).
template <class Channel>
awaitable<vl::Result<std::string, P2pError>> accept_protocol(Channel& channel, MultistreamDecoder& decoder,
                                                             const std::function<bool(const std::string&)>& supported) {
  auto header = co_await read_message(channel, decoder);
  if (!header) co_return vl::Err(header.error());
  if (*header != kMultistreamProtocol)
    co_return vl::Err(P2pError::protocol("peer does not speak " + std::string(kMultistreamProtocol)));
  if (auto w = co_await channel.write(encode_multistream_message(kMultistreamProtocol)); !w)
    co_return vl::Err(w.error());
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await read_message(channel, decoder);
    if (!proposal) co_return vl::Err(proposal.error());
    if (supported(*proposal)) {
      if (auto w = co_await channel.write(encode_multistream_message(*proposal)); !w) co_return vl::Err(w.error());
      co_return std::move(*proposal);
    }
    if (auto w = co_await channel.write(encode_multistream_message(kMultistreamNa)); !w) co_return vl::Err(w.error());
  }
  co_return vl::Err(P2pError::limit("too many protocol proposals"));
}

}  // namespace velmora::p2p::detail
