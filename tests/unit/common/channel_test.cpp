/*
 * Exercises `Channel<int>`, a bounded queue between coroutines on a Boost.Asio `io_context`.
 * `make(n)` returns a sender and receiver pair. `send` suspends while n items are queued and
 * yields false once the receiver is destroyed. `receive` yields an empty optional once the queue
 * is drained and no sender copy is left, which ends each receive loop here. The tests check four
 * things: ordering, the capacity limit (via `poll`, which runs only ready work), send failure
 * after the receiver goes, and that nothing is lost when eight sender copies run across four
 * threads.
 */
#include "common/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vl::async {
namespace {

namespace asio = boost::asio;

TEST(Channel, DeliversInOrderAndDrainsAfterLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(2);
  std::atomic<int> queued_before_receiving{0};

  // The sender is moved into the coroutine, so it is destroyed when the coroutine finishes, and
  // only then can the receiver's loop see the end.
  asio::co_spawn(
      io,
      [sender = std::move(tx), &queued_before_receiving]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(co_await sender.send(i));
          ++queued_before_receiving;
        }
      },
      asio::detached);
  // The producer runs until the queue is full, then waits.
  io.poll();
  // With capacity 2, two sends complete and the third suspends. `poll` returns instead of
  // blocking, so the counter is exactly 2.
  EXPECT_EQ(queued_before_receiving.load(), 2);

  std::vector<int> received;
  auto done = asio::co_spawn(
      io,
      [&, receiver = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await receiver.receive()) received.push_back(*v);
      },
      asio::use_future);
  io.run();
  // `get` rethrows anything the receiving coroutine threw, so a failure there is not swallowed.
  done.get();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(1);
  bool first = false;
  bool second = true;
  asio::co_spawn(
      io,
      [&, sender = std::move(tx)]() mutable -> asio::awaitable<void> {
        first = co_await sender.send(1);
        // With capacity 1, the first send fills the queue and this one stays suspended across
        // `poll`.
        second = co_await sender.send(2);  // waits on a full queue until the receiver goes
      },
      asio::detached);
  io.poll();
  { auto gone = std::move(rx); }
  io.run();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(16);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        io,
        [sender = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await sender.send(1);
        },
        asio::detached);
  }
  // Drops the original sender; otherwise it would outlive the producers and the receive loop would
  // never end.
  tx.release();
  long total = 0;
  asio::co_spawn(
      io,
      [&, receiver = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await receiver.receive()) total += *v;
      },
      asio::detached);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // Destroying the `jthread`s joins them, so every `run` has returned before `total` is read: 8 ×
  // 500 ones gives 4000.
  threads.clear();
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace vl::async
