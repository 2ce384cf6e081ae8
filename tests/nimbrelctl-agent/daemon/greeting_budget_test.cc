#include "nimbrelctl-agent/daemon/greeting_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace nimbrel::agent::daemon {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Callers that keep calling, each `every` apart, for `seconds`, and how
// many of their calls the budget let through.
struct Calling {
  std::string source;
  std::chrono::milliseconds every;
  std::chrono::milliseconds from = 0ms;  // when it starts calling
  std::size_t let_through = 0;
};

// Runs `callers` together on one budget, a millisecond at a time.
void call(GreetingBudget& budget, std::vector<Calling>& callers, std::chrono::milliseconds seconds) {
  testing::FakeClock clock;
  for (auto t = 0ms; t < seconds; t += 1ms, clock.advance(1ms))
    for (Calling& c : callers)
      if (t >= c.from && (t - c.from) % c.every == 0ms) c.let_through += budget.admit(make_address(c.source), clock.now());
}

TEST(GreetingBudget, ASourceGetsItsRateAndAllOfThemTheTotal) {
  struct Case {
    std::string what;
    GreetingLimits limits;
    std::vector<Calling> callers;
    std::size_t let_through;  // in ten seconds, from all of them
  };
  const std::vector<Case> cases = {
      {"one calling all the time gets one second's worth at once, then one every 250 ms",
       {.per_source = 4, .total = 100},
       {{"10.0.0.1", 1ms}},
       4 + 39},
      {"one within its rate loses nothing", {.per_source = 4, .total = 100}, {{"10.0.0.1", 250ms}}, 40},
      {"callers within their own rates get the total between them: a second's worth, then one every 125 ms",
       {.per_source = 10, .total = 8, .quiet = 60s},
       {{"10.0.0.1", 100ms}, {"10.0.0.2", 100ms}},
       8 + 79},
      {"an IPv4 source is its own, whatever calls beside it",
       {.per_source = 4, .total = 100},
       {{"10.0.0.1", 250ms}, {"10.0.0.2", 1ms}},
       40 + 43},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    GreetingBudget budget(c.limits);
    call(budget, c.callers, 10s);
    std::size_t got = 0;
    for (const Calling& caller : c.callers) got += caller.let_through;
    EXPECT_EQ(got, c.let_through);
  }
}

// A flood from many addresses keeps the total empty; a machine that has not
// called for a while still gets through at its first call, ahead of them,
// and the flood gets no more than the total for it.
TEST(GreetingBudget, AQuietCallerGetsThroughAFloodFromManyAddresses) {
  const GreetingLimits limits{.per_source = 4, .total = 32, .quiet = 10s};
  GreetingBudget budget(limits);
  std::vector<Calling> callers;
  for (int i = 1; i <= 254; ++i) callers.push_back({"10.213.0." + std::to_string(i), 100ms});
  // Each calls once: a machine joining, pairing, or back after a while.
  for (int i = 0; i < 20; ++i)
    callers.push_back({"10.0.1." + std::to_string(i), 20'000ms, std::chrono::milliseconds(5'003 + 731 * i)});
  call(budget, callers, 20s);
  std::size_t flood = 0;
  for (int i = 0; i < 254; ++i) flood += callers[i].let_through;
  for (int i = 254; i < 274; ++i) EXPECT_EQ(callers[i].let_through, 1u) << callers[i].source;
  // Every quiet caller took one of all too, each second's worth at most
  // twice over in the first second (everyone is new then).
  EXPECT_LE(flood + 20, 32u * 20 + 2 * 32) << flood;
  EXPECT_GE(flood, 32u * 20 - 20 - 32) << flood;
}

// A source that called within the quiet time is no quiet caller, however
// seldom it called, and one that keeps calling is never let back in ahead
// of the others.
TEST(GreetingBudget, OnlyASourceThatKeptQuietGoesFirst) {
  GreetingBudget budget({.per_source = 100, .total = 1, .quiet = 10s});
  testing::FakeClock clock;
  const auto flood = make_address("10.0.0.1"), seldom = make_address("10.0.0.2");
  // The flood calls every 10 ms, within its own rate, and so takes every
  // token of all the moment it is there.
  auto flood_for = [&](std::chrono::milliseconds how_long) {
    for (auto t = 0ms; t < how_long; t += 10ms) {
      clock.advance(10ms);
      (void)budget.admit(flood, clock.now());
    }
  };
  EXPECT_TRUE(budget.admit(seldom, clock.now()));
  flood_for(9s);
  EXPECT_FALSE(budget.admit(seldom, clock.now())) << "9 s is not quiet enough";
  flood_for(10s);
  EXPECT_TRUE(budget.admit(seldom, clock.now())) << "quiet for 10 s: ahead of the flood";
  EXPECT_FALSE(budget.admit(flood, clock.now()));
  EXPECT_FALSE(budget.admit(seldom, clock.now())) << "and then no longer quiet";
}

// Sources past what fits are limited by the budget of all alone, and none
// of them counts as quiet.
TEST(GreetingBudget, SourcesPastWhatFitsShareTheTotal) {
  GreetingBudget budget({.per_source = 1, .total = 1'000'000, .quiet = 10s});
  testing::FakeClock clock;
  for (std::size_t i = 0; i < GreetingBudget::kSources; ++i)
    ASSERT_TRUE(budget.admit(boost::asio::ip::make_address_v6("fd00::" + std::to_string(i)), clock.now()));
  const auto past = make_address("10.0.0.1");
  EXPECT_TRUE(budget.admit(past, clock.now()));
  EXPECT_TRUE(budget.admit(past, clock.now())) << "not remembered: its own rate does not apply";
  clock.advance(10s);
  EXPECT_TRUE(budget.admit(past, clock.now())) << "the quiet ones are forgotten, and it fits now";
  EXPECT_FALSE(budget.admit(past, clock.now()));
}

}  // namespace
}  // namespace nimbrel::agent::daemon
