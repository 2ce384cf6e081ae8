#include "nimbrelctl-agent/discovery/channel.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace nimbrel::agent::discovery {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenEndsOnceTheSenderIsGone) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_TRUE(tx.send("one"));
  EXPECT_TRUE(tx.send("two"));
  { auto gone = std::move(tx); }
  // What was sent before the sender went is still delivered.
  EXPECT_EQ(rx.recv(), "one");
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.recv(), "two");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendFailsAndTheHookRunsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  int hook_runs = 0;
  tx.on_receiver_gone([&] { ++hook_runs; });
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
  // A hook set afterwards runs at once.
  tx.on_receiver_gone([&] { ++hook_runs; });
  EXPECT_EQ(hook_runs, 2);
}

TEST(Channel, WaitsAreBoundedOrInterrupted) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
  EXPECT_FALSE(rx.closed());

  auto interrupt = rx.interrupter();
  auto blocked = std::async(std::launch::async, [&rx = rx] { return rx.recv(); });
  interrupt();
  bool ended = blocked.wait_for(10s) == std::future_status::ready;
  if (!ended) tx.send(0);  // frees the waiting thread so the test can end
  ASSERT_TRUE(ended) << "interrupting did not wake the receiver";
  EXPECT_EQ(blocked.get(), std::nullopt);
  EXPECT_TRUE(rx.closed());
  // Interrupting after the receiver is gone does nothing.
  { auto gone = std::move(rx); }
  interrupt();
}

}  // namespace
}  // namespace nimbrel::agent::discovery
