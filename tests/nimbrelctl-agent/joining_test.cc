/*
 * Tests a join window: one short-lived invitation code that can be minted, handed to a few
 * attempts, and consumed once. A table of scenarios drives the sequential rules through play,
 * which keeps the attempts handed out so that later steps can consume them by index. Separate
 * tests then make the entropy source fail, make the clock throw inside an operation, and race
 * threads for the attempts and for the invitation. Time comes from a fake clock, so no test waits
 * for a code to age.
 */
#include "nimbrelctl-agent/joining.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <new>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/fake_clock.h"

namespace nimbrel::agent::joining {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakeClock;

// One step of a scenario and what it must answer.
struct Mint {
  bool allow_control;
};
struct Wait {
  std::chrono::milliseconds d;
};
struct Open {
  bool expected;
};
struct Begin {
  bool expected;  // true: the code of the latest mint
};
struct Consume {
  // Counts only the attempts that were granted; a refused Begin takes no index.
  int attempt;  // index of an attempt begun earlier; -1: one never handed out
  // Empty when the invitation is no longer good; otherwise the allow_control flag of the mint it
  // belongs to, so false is still a successful consume.
  std::optional<bool> expected;
};
struct Revoke {};
using Step = std::variant<Mint, Wait, Open, Begin, Consume, Revoke>;

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

void play(const Scenario& s) {
  FakeClock clock;
  JoinWindow window(clock);
  std::string latest;
  std::vector<Attempt> attempts;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const std::string where = s.name + ", step " + std::to_string(i);
    std::visit(
        [&](const auto& step) {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, Mint>) {
            Result<std::string> code = window.mint(step.allow_control);
            ASSERT_TRUE(code) << where;
            EXPECT_TRUE(pairing::looks_like_code(*code)) << where;
            latest = *code;
          } else if constexpr (std::is_same_v<T, Wait>) {
            clock.advance(step.d);
          } else if constexpr (std::is_same_v<T, Open>) {
            EXPECT_EQ(window.is_open(), step.expected) << where;
          } else if constexpr (std::is_same_v<T, Begin>) {
            std::optional<Attempt> a = window.begin_attempt();
            ASSERT_EQ(a.has_value(), step.expected) << where;
            if (a) {
              EXPECT_EQ(a->code.digits(), latest) << where;
              attempts.push_back(std::move(*a));
            }
          } else if constexpr (std::is_same_v<T, Consume>) {
            const Invitation inv = step.attempt < 0 ? Invitation{} : attempts.at(step.attempt).invitation;
            EXPECT_EQ(window.consume(inv), step.expected) << where;
          } else {
            window.revoke();
          }
        },
        s.steps[i]);
    // An ASSERT inside the visitor returns only from the lambda, so the loop has to stop here or
    // later steps would run on a broken scenario.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The limits in the table are 600 seconds of age and three attempts per mint. At 599,999 ms the
// code is still open; one more millisecond closes it. An aged code refuses new attempts, but an
// attempt already granted can still consume it, unless a begin refused for age has wiped the code
// in between, as in the first scenario. Using up the attempts does not wipe it. In the second-mint
// scenario the earlier code's two attempts hold indices 0 and 1, so Consume{4} is the third
// attempt of the new code.
TEST(JoinWindow, Scenarios) {
  const Scenario scenarios[] = {
      {"open until the 600th second, then wiped by the next attempt",
       {Mint{false}, Wait{599'999ms}, Open{true}, Begin{true}, Wait{1ms}, Open{false}, Begin{false},
        Consume{0, std::nullopt}}},
      {"a ceremony begun in time may consume after the window aged",
       {Mint{true}, Begin{true}, Wait{700s}, Open{false}, Consume{0, true}, Open{false}}},
      {"three attempts, the fourth gets nothing, the code stays held",
       {Mint{false}, Begin{true}, Begin{true}, Open{true}, Begin{true}, Open{false}, Begin{false},
        Consume{1, false}}},
      {"consume once only",
       {Mint{true}, Begin{true}, Consume{0, true}, Consume{0, std::nullopt}, Open{false}, Begin{false}}},
      {"consume after revoke",
       {Mint{false}, Begin{true}, Revoke{}, Consume{0, std::nullopt}, Open{false}, Begin{false}, Revoke{}}},
      {"nothing minted",
       {Open{false}, Begin{false}, Consume{-1, std::nullopt}, Revoke{}, Open{false}}},
      {"a second mint restarts age and count",
       {Mint{false}, Begin{true}, Begin{true}, Wait{500s}, Mint{true}, Open{true}, Wait{599s}, Open{true},
        Begin{true}, Begin{true}, Begin{true}, Begin{false}, Consume{4, true}}},
      {"an attempt under a replaced code never takes the newer invitation",
       {Mint{false}, Begin{true}, Mint{true}, Begin{true}, Consume{0, std::nullopt}, Open{true},
        Consume{1, true}}},
      {"a stale invitation leaves the newer one open for its own attempts",
       {Mint{true}, Begin{true}, Mint{false}, Consume{0, std::nullopt}, Begin{true}, Consume{1, false}}},
      {"minting over an expired code opens again",
       {Mint{false}, Wait{600s}, Open{false}, Mint{false}, Open{true}, Begin{true}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    play(s);
  }
}

TEST(JoinWindow, MintGivesTheCodeBeginAttemptHandsOut) {
  FakeClock clock;
  JoinWindow window(clock);
  Result<std::string> first = window.mint(false);
  ASSERT_TRUE(first);
  auto a = window.begin_attempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code.digits(), *first);
  EXPECT_EQ(a->code.grouped(), first->substr(0, 4) + " " + first->substr(4));
}

// The second mint(false) takes the 9 and then hits -1. Neither its partial code nor its flag may
// show: the attempt still gets 12345678, and consume answers true, the flag of the first mint.
TEST(JoinWindow, AFailedMintLeavesTheHeldCodeInPlace) {
  // Eight good bytes for the first code, then the source fails.
  std::vector<int> script = {1, 2, 3, 4, 5, 6, 7, 8, 9, -1};
  std::size_t next = 0;
  FakeClock clock;
  JoinWindow window(clock, [&]() -> Result<std::uint8_t> {
    if (next >= script.size() || script[next] < 0) {
      ++next;
      return fail(Error::from_errno(EIO));
    }
    return static_cast<std::uint8_t>(script[next++]);
  });
  ASSERT_EQ(window.mint(true).value(), "12345678");
  Result<std::string> second = window.mint(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the OS must supply entropy");
  auto a = window.begin_attempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code.digits(), "12345678");
  EXPECT_EQ(window.consume(a->invitation), true);
}

// A clock whose reading can be made to fail, standing in for an allocation
// failure in the middle of an operation that holds the lock.
class FailingClock final : public core::io::Clock {
 public:
  Instant now() const override {
    if (failing) throw std::bad_alloc();
    return inner.now();
  }
  std::int64_t unix_seconds() const override { return inner.unix_seconds(); }
  void sleep_until(Instant deadline) const override { inner.sleep_until(deadline); }

  FakeClock inner;
  std::atomic<bool> failing = false;
};

// Each operation meets the throwing clock and must answer with its own refusal instead of letting
// std::bad_alloc out. The clock then works again, yet the window keeps refusing: minting reports
// the poisoned lock, and revoke does not bring the window back.
TEST(JoinWindow, AnOperationFailingUnderTheLockPoisonsTheWindowForGood) {
  struct Case {
    std::string name;
    std::function<void(JoinWindow&)> failing_operation;
  } cases[] = {
      {"is_open", [](JoinWindow& w) { EXPECT_FALSE(w.is_open()); }},
      {"begin_attempt", [](JoinWindow& w) { EXPECT_FALSE(w.begin_attempt()); }},
      {"mint", [](JoinWindow& w) {
         Result<std::string> r = w.mint(true);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "the join window lock is poisoned");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingClock clock;
    JoinWindow window(clock);
    ASSERT_TRUE(window.mint(true));
    // Taken while the window is healthy, so the refused consume below is due to the poisoning and
    // not to a bad invitation.
    auto attempt = window.begin_attempt();
    ASSERT_TRUE(attempt);

    clock.failing = true;
    c.failing_operation(window);
    clock.failing = false;

    Result<std::string> minted = window.mint(false);
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().message(), "the join window lock is poisoned");
    EXPECT_FALSE(window.is_open());
    EXPECT_FALSE(window.begin_attempt());
    EXPECT_EQ(window.consume(attempt->invitation), std::nullopt);
    window.revoke();
    EXPECT_FALSE(window.is_open());
  }
}

TEST(JoinWindow, RacingAttemptsGetTheCodeAtMostThreeTimes) {
  FakeClock clock;
  JoinWindow window(clock);
  constexpr int kThreads = 12;
  for (int round = 0; round < 25; ++round) {
    // A new mint gives each round three fresh attempts, though the round before used up its own.
    ASSERT_TRUE(window.mint(round % 2 == 0));
    std::atomic<int> handed_out = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Holds every thread until all twelve have arrived, so that the calls overlap as closely
        // as possible.
        start.arrive_and_wait();
        if (window.begin_attempt()) ++handed_out;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(handed_out.load(), 3) << "round " << round;
    EXPECT_FALSE(window.is_open());
  }
}

TEST(JoinWindow, RacingConsumersUseTheInvitationOnce) {
  FakeClock clock;
  JoinWindow window(clock);
  for (int round = 0; round < 25; ++round) {
    ASSERT_TRUE(window.mint(true));
    std::vector<Attempt> attempts;
    for (int i = 0; i < 3; ++i) attempts.push_back(*window.begin_attempt());
    std::atomic<int> consumed = 0;
    std::latch start(3);
    std::vector<std::thread> threads;
    for (auto& a : attempts)
      threads.emplace_back([&, inv = a.invitation] {
        start.arrive_and_wait();
        // True when the optional holds a value, whatever the flag inside it.
        if (window.consume(inv)) ++consumed;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(consumed.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace nimbrel::agent::joining
