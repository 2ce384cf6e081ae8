#include "nimbrelctl-agent/daemon/greeting_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/fake_clock.h"

namespace nimbrel::agent::daemon {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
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
      {"callers within their own rates get the total between them: a second's worth, then one every 333 ms",
       {.per_source = 10, .total = 3, .quiet = 60s},
       {{"10.0.0.1", 100ms}, {"10.0.0.2", 100ms}},
       3 + 29},
      {"but for what the quarter of first-time callers keeps back, once there are quarters",
       {.per_source = 10, .total = 8, .quiet = 60s},
       {{"10.0.0.1", 100ms}, {"10.0.0.2", 100ms}},
       8 + 79 - 3},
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
  GreetingBudget budget({.per_source = 100, .total = 4, .quiet = 10s});
  testing::FakeClock clock;
  const auto flood = make_address("10.0.0.1"), seldom = make_address("10.0.0.2");
  // The flood calls every 10 ms, within its own rate, and so takes every
  // token it may the moment it is there.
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

// Floods each rotating through its `addresses`, `rate` calls a second, and
// machines joining through them: each calls from an address of its own at
// `start`, and while it is turned away calls again 250 ms later, as the
// join initiator does, plus the few milliseconds its connection takes,
// until its deadline.
struct Flooding {
  std::vector<address> addresses;
  std::size_t rate;
  std::chrono::microseconds next = {};
  std::size_t calls = 0;
  std::size_t let_through = 0;
};
struct Newcomer {
  address source;
  std::chrono::microseconds start;
  std::chrono::microseconds next = start;
  std::size_t calls = 0;
  std::optional<std::chrono::microseconds> waited;  // from its first call to the one let through
};
constexpr auto kRetry = 250ms;
constexpr auto kJoinDeadline = 30s;

// Runs them all on `budget` for `how_long`; after every call, `each_call`.
template <class EachCall>
void run_through(GreetingBudget& budget, std::vector<Flooding>& floods, std::vector<Newcomer>& joining,
         std::chrono::milliseconds how_long, EachCall each_call) {
  testing::FakeClock clock;
  const auto began = clock.now();
  std::minstd_rand connecting(53);  // a fixed sequence: every run is the same
  for (;;) {
    std::chrono::microseconds next = how_long;
    Flooding* flood = nullptr;
    Newcomer* joiner = nullptr;
    for (Flooding& f : floods)
      if (f.next < next) next = f.next, flood = &f, joiner = nullptr;
    for (Newcomer& j : joining)
      if (!j.waited && j.next - j.start < kJoinDeadline && j.next < next) next = j.next, joiner = &j, flood = nullptr;
    if (!flood && !joiner) break;
    clock.advance(next - (clock.now() - began));
    if (joiner) {
      if (budget.admit(joiner->source, clock.now())) joiner->waited = next - joiner->start;
      ++joiner->calls;
      joiner->next += kRetry + std::chrono::microseconds(1'000 + connecting() % 4'000);
    } else {
      flood->let_through += budget.admit(flood->addresses[flood->calls % flood->addresses.size()], clock.now());
      ++flood->calls;
      // Calls that come as they please, `rate` a second on average.
      flood->next += std::chrono::microseconds(
          static_cast<std::int64_t>(std::exponential_distribution<double>(flood->rate)(connecting) * 1e6));
    }
    each_call();
  }
}

std::vector<address> addresses_from(const std::string& first_two, std::size_t count) {
  std::vector<address> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(make_address(fmt::format("{}.{}.{}", first_two, 1 + i / 250, 1 + i % 250)));
  return out;
}

std::vector<Newcomer> newcomers(std::size_t count, std::chrono::microseconds first, std::chrono::microseconds apart) {
  std::vector<Newcomer> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = first + apart * static_cast<int>(i);
    out.push_back({make_address(fmt::format("10.213.0.{}", 100 + i)), start, start, 0, {}});
  }
  return out;
}

// Addresses that each call seldom, so many that the flood takes the whole
// total from the first second, every one of them calling for the first
// time whenever it calls, some so many that they do not all fit in memory:
// each machine joining through it is let through at its first call or at
// the one after, and the flood never gets more than the total.
TEST(GreetingBudget, AJoinerGetsThroughAFloodOfManyAddressesCallingSeldom) {
  struct Case {
    std::string what;
    std::size_t addresses;
    std::size_t rate;
  };
  const std::vector<Case> cases = {
      {"500 addresses, each calling every 10 s", 500, 50},
      {"1,200 addresses, each calling every 11 s", 1'200, 110},
      {"5,000 addresses, each calling every 7 s, more than are remembered", 5'000, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GreetingBudget budget({});
    std::vector<Flooding> flood{{addresses_from("10.214", c.addresses), c.rate, {}, 0, 0}};
    std::vector<Newcomer> joining = newcomers(48, 3'000'173us, 577'119us);
    std::size_t most_remembered = 0;
    run_through(budget, flood, joining, 35s, [&] { most_remembered = std::max(most_remembered, budget.remembered()); });
    for (const Newcomer& j : joining) {
      ASSERT_TRUE(j.waited) << j.source.to_string() << " never got through in " << j.calls << " calls";
      EXPECT_LE(j.calls, 2u) << j.source.to_string();
    }
    EXPECT_LE(flood[0].let_through + joining.size(), 32u * 35 + 32);
    EXPECT_GE(flood[0].let_through + joining.size(), 32u * 35 - 32) << "the flood is held below the total";
    EXPECT_LE(most_remembered, GreetingBudget::kSources);
  }
}

// A flood that fills both kept quarters: addresses that each call seldom,
// and 254 that each call as often as their own rate lets them. A joiner
// then still gets its share of the total call for call, however many
// addresses call seldom: most get through well within their deadline.
TEST(GreetingBudget, AFloodOfEveryKindStillLeavesAJoinerItsShare) {
  struct Case {
    std::size_t seldom;
    std::size_t rate;  // of the seldom ones: each calls every 12 s, or 7 s and is forgotten by then
  };
  for (const Case& c : {Case{500, 40}, Case{5'000, 700}}) {
    SCOPED_TRACE(c.seldom);
    GreetingBudget budget({});
    std::vector<Flooding> floods{{addresses_from("10.214", c.seldom), c.rate, {}, 0, 0},
                              {addresses_from("10.215", 254), 1'000, {}, 0, 0}};
    std::vector<Newcomer> joining = newcomers(20, 1'000'173us, 1'000'371us);
    run_through(budget, floods, joining, 52s, [] {});
    std::size_t through = 0;
    for (const Newcomer& j : joining) through += j.waited.has_value();
    // Some 4 calls a second among more than 1,000: a token every few
    // seconds.
    EXPECT_GE(through, 16u);
    EXPECT_LE(floods[0].let_through + floods[1].let_through + through, 32u * 52 + 32);
  }
}

// Sources are remembered up to kSources, those that called last; one that
// keeps calling keeps its own rate through a flood of more addresses than
// fit, and those that kept quiet are forgotten.
TEST(GreetingBudget, TheSourcesRememberedAreTheLatestAndBounded) {
  GreetingBudget budget({.per_source = 1, .total = 1'000'000, .quiet = 10s});
  testing::FakeClock clock;
  const auto keeps_calling = make_address("10.0.0.1");
  EXPECT_TRUE(budget.admit(keeps_calling, clock.now()));
  for (std::size_t i = 0; i < 3 * GreetingBudget::kSources; ++i) {
    ASSERT_TRUE(budget.admit(boost::asio::ip::make_address_v6(fmt::format("fd00::{:x}", i)), clock.now()));
    if (i % 1000 == 999) {
      EXPECT_FALSE(budget.admit(keeps_calling, clock.now())) << "remembered, at its own rate";
    }
  }
  EXPECT_EQ(budget.remembered(), GreetingBudget::kSources);
  EXPECT_TRUE(budget.admit(boost::asio::ip::make_address_v6("fd00::"), clock.now()))
      << "the first of them was forgotten for the latest";
  clock.advance(10s);
  EXPECT_TRUE(budget.admit(keeps_calling, clock.now()));
  EXPECT_EQ(budget.remembered(), 1u) << "the quiet ones are forgotten";
}

TEST(GreetingBudget, WhatAConnectionCountsAgainst) {
  struct Case {
    std::string from, local, counts_against;
  };
  const std::vector<Case> cases = {
      {"10.0.0.9", "10.0.0.1", "10.0.0.9"},
      {"fd13:213::9", "fd13:213::1", "fd13:213::9"},                 // a host on this machine's own link
      {"fe80::1:2:3:4", "fe80::aa", "fe80::1:2:3:4"},                // on the link by its link-local address
      {"fd13:214::9:8:7:6", "fd13:213::1", "fd13:214::"},            // another network: its /64
      {"fd13:213:0:1::9", "fd13:213::1", "fd13:213:0:1::"},          // the next /64 is another network too
      {"fd13:213::9", "10.0.0.1", "fd13:213::"},                     // came in on an IPv4 address
  };
  for (const Case& c : cases)
    EXPECT_EQ(greeting_source(make_address(c.from), make_address(c.local)), make_address(c.counts_against))
        << c.from << " on " << c.local;
}

// Hosts of this machine's own link share its /64; one calling hundreds of
// times a second is held to its own rate and leaves the others theirs. A
// /64 of another network is one source: its hosts share the rate of one.
TEST(GreetingBudget, ANoisyHostOfTheLinkLeavesItsNeighboursTheirRate) {
  GreetingBudget budget({});
  testing::FakeClock clock;
  const auto local = make_address("fd13:213::1");
  auto admit = [&](const char* from) { return budget.admit(greeting_source(make_address(from), local), clock.now()); };
  for (int i = 0; i < 300 * 5; ++i) {
    (void)admit("fd13:213::3");
    (void)admit("fd13:214::3");
    clock.advance(3333us);
  }
  EXPECT_TRUE(admit("fd13:213::2"));
  EXPECT_FALSE(admit("fd13:214::2")) << "no neighbour of the noisy host here";
}

}  // namespace
}  // namespace nimbrel::agent::daemon
