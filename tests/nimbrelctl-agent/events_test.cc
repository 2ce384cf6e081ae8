/*
 * Checks a channel that hands every message to each subscribed receiver and keeps a bounded number
 * of them. Senders never wait: a receiver that falls too far behind gets one Lagged with the
 * number it missed, then continues with the oldest message still kept. Receivers are either polled
 * with try_recv or awaited on an io_context, while sends and wakes may come from other threads.
 * The stream ends with Closed once the last sender is gone.
 */
#include "nimbrelctl-agent/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using nimbrel::agent::events::channel;
using nimbrel::agent::events::Closed;
using nimbrel::agent::events::Empty;
using nimbrel::agent::events::Lagged;
using nimbrel::agent::events::Receiver;
using nimbrel::agent::events::TryRecv;

// Collects results up to and including the first Empty or Closed, so that marker is the last
// element. Lagged does not stop it, since messages follow. The guard keeps a receiver that never
// runs dry from hanging the test.
std::vector<TryRecv<int>> drain(Receiver<int>& rx) {
  std::vector<TryRecv<int>> got;
  for (int guard = 0; guard < 10'000; ++guard) {
    got.push_back(rx.try_recv());
    if (!std::holds_alternative<int>(got.back()) && !std::holds_alternative<Lagged>(got.back())) break;
  }
  return got;
}

TEST(FleetEventChannel, AReceiverFarBehindSkipsTheOldestAndKeepsTheNewestInOrder) {
  asio::io_context io;
  auto tx = channel<int>(256);
  auto rx = tx.subscribe(io.get_executor());
  // send returns how many receivers the channel has, here one.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto got = drain(rx);
  // Of 300 messages the newest 256 are kept, so 300 - 256 = 44 are lost. That makes one Lagged,
  // the values 44 to 299 and a final Empty.
  ASSERT_EQ(got.size(), 1u + 256u + 1u);
  EXPECT_EQ(got.front(), TryRecv<int>(Lagged{44}));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[1 + i], TryRecv<int>(44 + i)) << i;
  EXPECT_EQ(got.back(), TryRecv<int>(Empty{}));
}

TEST(FleetEventChannel, ExactlyFullLosesNothing) {
  asio::io_context io;
  auto tx = channel<int>(256);
  auto rx = tx.subscribe(io.get_executor());
  for (int i = 0; i < 256; ++i) tx.send(i);
  auto got = drain(rx);
  // 256 messages and the final Empty; a Lagged would make it one more.
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got.front(), TryRecv<int>(0));
}

TEST(FleetEventChannel, EachReceiverLagsOnItsOwn) {
  asio::io_context io;
  auto tx = channel<int>(4);
  auto slow = tx.subscribe(io.get_executor());
  auto quick = tx.subscribe(io.get_executor());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(quick.try_recv(), TryRecv<int>(i));
  }
  // With room for 4 of the 6 messages, 0 and 1 are gone and 2 comes next. The other receiver took
  // each message as it was sent and missed none.
  EXPECT_EQ(slow.try_recv(), TryRecv<int>(Lagged{2}));
  EXPECT_EQ(slow.try_recv(), TryRecv<int>(2));
}

TEST(FleetEventChannel, SendingWithoutReceiversIsNoErrorAndLaterSubscribersSeeOnlyLaterMessages) {
  asio::io_context io;
  auto tx = channel<int>(256);
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  {
    auto rx = tx.subscribe(io.get_executor());
    EXPECT_TRUE(tx.has_receivers());
    // The 1 and 2 sent before subscribing are not replayed.
    EXPECT_EQ(rx.try_recv(), TryRecv<int>(Empty{}));
    tx.send(3);
    EXPECT_EQ(rx.try_recv(), TryRecv<int>(3));
  }
  EXPECT_FALSE(tx.has_receivers());
  auto rx = tx.subscribe(io.get_executor());
  tx.send(4);
  EXPECT_EQ(rx.try_recv(), TryRecv<int>(4));
}

TEST(FleetEventChannel, ClosesOnceTheLastSenderIsGoneAndWhatWasSentIsTaken) {
  asio::io_context io;
  auto tx = channel<int>(8);
  auto rx = tx.subscribe(io.get_executor());
  {
    auto copy = tx;
    tx = channel<int>(8);  // the first channel keeps one sender: the copy
    copy.send(7);
    EXPECT_EQ(rx.try_recv(), TryRecv<int>(7));
    copy.send(8);
  }
  // The 8 was sent just before the last sender went, and still arrives ahead of Closed.
  EXPECT_EQ(rx.try_recv(), TryRecv<int>(8));
  EXPECT_EQ(rx.try_recv(), TryRecv<int>(Closed{}));
}

// Senders on other threads wake a receiver waiting on the event loop; every
// message arrives once and in order (the capacity leaves no room to lag).
TEST(FleetEventChannel, AWaitingReceiverWakesForSendsFromOtherThreads) {
  constexpr int kCount = 2000;
  asio::io_context io;
  auto tx = channel<int>(kCount);
  auto rx = tx.subscribe(io.get_executor());
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await rx.recv();
          if (auto* value = std::get_if<int>(&next)) {
            got.push_back(*value);
            continue;
          }
          closed = std::holds_alternative<Closed>(next);
          co_return;
        }
      },
      asio::detached);
  // Moving tx leaves the thread with the only sender, so the channel closes when the thread ends.
  // That is what lets the coroutine finish.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  io.run_for(std::chrono::seconds(20));
  // The join comes before the assertions, because a failed one returns at once and destroying a
  // joinable thread ends the program.
  sender.join();

  ASSERT_TRUE(closed);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(FleetEventChannel, WakeEndsAWaitWithNothingToTake) {
  asio::io_context io;
  auto tx = channel<int>(8);
  auto rx = tx.subscribe(io.get_executor());
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await rx.wait();
        woke = true;
      },
      asio::detached);
  // Runs the coroutine up to its wait without blocking, so the wake below meets a receiver that is
  // already waiting.
  io.poll();
  EXPECT_FALSE(woke);
  std::thread other([&] { rx.wake(); });
  other.join();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woke);
  EXPECT_EQ(rx.try_recv(), TryRecv<int>(Empty{}));
}

}  // namespace
