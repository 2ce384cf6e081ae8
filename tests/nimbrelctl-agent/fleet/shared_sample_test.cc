#include "nimbrelctl-agent/fleet/shared_sample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nimbrelctl-agent/fleet/vitals.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::fleet {
namespace {

const core::io::StdFileSystem kFiles;

using namespace std::chrono_literals;
using nimbrel::testing::FakeClock;

TEST(SharedSample, AReadingIsHandedOutUntilItIsOlderThanItsLife) {
  FakeClock clock;
  int taken = 0;
  SharedSample<int> sample([&] { return ++taken; }, clock, 1s);
  EXPECT_EQ(sample.fresh(), std::nullopt);
  EXPECT_EQ(sample.get(), 1);
  clock.advance(1s);  // exactly its life: still good
  EXPECT_EQ(sample.get(), 1);
  EXPECT_EQ(sample.fresh(), 1);
  clock.advance(1ms);
  EXPECT_EQ(sample.fresh(), std::nullopt);
  EXPECT_EQ(sample.get(), 2);
  sample.invalidate();
  EXPECT_EQ(sample.fresh(), std::nullopt);
  EXPECT_EQ(sample.get(), 3);
}

// The age counts from when the measurement began: a slow tool cannot make
// an old reading look new.
TEST(SharedSample, AgeCountsFromTheStartOfTheMeasurement) {
  FakeClock clock;
  int taken = 0;
  SharedSample<int> sample(
      [&] {
        clock.advance(800ms);
        return ++taken;
      },
      clock, 1s);
  EXPECT_EQ(sample.get(), 1);
  clock.advance(201ms);
  EXPECT_EQ(sample.fresh(), std::nullopt);
}

TEST(SharedSample, ABurstOfAskersStartsOneMeasurement) {
  FakeClock clock;
  std::atomic<int> taken = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SharedSample<int> sample(
      [&] {
        released.wait();
        return ++taken;
      },
      clock, 1s);
  constexpr int kAskers = 16;
  std::atomic<int> asking = 0;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kAskers; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      ++asking;
      return sample.get();
    }));
  // Released once every asker is on its way: those that reach the sample
  // while the measurement runs wait for it, later ones find it fresh. No
  // ordering makes a second measurement right.
  for (int i = 0; i < 1000 && asking.load() < kAskers; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  release.set_value();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(taken.load(), 1);
}

// A measurement that throws is its own asker's failure; nothing is kept,
// and the next asker measures again.
TEST(SharedSample, AFailedMeasurementIsNotShared) {
  FakeClock clock;
  int calls = 0;
  SharedSample<int> sample(
      [&] {
        if (++calls == 1) throw std::runtime_error("the tool failed");
        return calls;
      },
      clock, 1s);
  EXPECT_THROW(sample.get(), std::runtime_error);
  EXPECT_EQ(sample.fresh(), std::nullopt);
  EXPECT_EQ(sample.get(), 2);
}

// What the waiters of `ask` were answered with, in the order they were.
struct Answers {
  SharedSample<int>::Waiter waiter() {
    return [this](const std::optional<int>& reading) { got.push_back(reading); };
  }
  std::vector<std::optional<int>> got;
};

// Askers on the event loop never wait: every asker of a round is answered
// by the one measurement the first was handed, and within the reading's
// life nobody measures again.
TEST(SharedSample, AskersOfARoundShareOneMeasurementAndItsLife) {
  FakeClock clock;
  int taken = 0;
  SharedSample<int> sample([&] { return ++taken; }, clock, 5s);
  Answers answers;
  auto first = sample.ask(answers.waiter());
  EXPECT_FALSE(first.fresh);
  ASSERT_TRUE(first.measure);
  for (int i = 0; i < 7; ++i) {
    auto later = sample.ask(answers.waiter());
    EXPECT_FALSE(later.fresh);
    EXPECT_FALSE(later.measure) << "asker " << i << " was handed a measurement of its own";
  }
  EXPECT_TRUE(answers.got.empty());
  (*first.measure)();
  EXPECT_EQ(answers.got, std::vector<std::optional<int>>(8, 1));

  for (int second = 1; second <= 5; ++second) {  // up to exactly its life
    clock.advance(1s);
    auto fresh = sample.ask(answers.waiter());
    EXPECT_EQ(fresh.fresh, 1);
    EXPECT_FALSE(fresh.measure);
  }
  clock.advance(1ms);
  auto stale = sample.ask(answers.waiter());
  EXPECT_FALSE(stale.fresh);
  ASSERT_TRUE(stale.measure);
  (*stale.measure)();
  EXPECT_EQ(answers.got.back(), 2);
  EXPECT_EQ(answers.got.size(), 9u);
  EXPECT_EQ(taken, 2);
}

// An asker that leaves before the reading comes takes its waiter, and all
// the waiter holds, with it at once; the others are still answered.
TEST(SharedSample, AForgottenWaiterIsLetGoAtOnce) {
  FakeClock clock;
  SharedSample<int> sample([] { return 7; }, clock, 5s);
  auto connection = std::make_shared<int>(0);  // stands for what an asker's waiter holds
  std::weak_ptr<int> held = connection;
  int called = 0;
  auto leaving = sample.ask([connection = std::move(connection), &called](const std::optional<int>&) { ++called; });
  Answers staying;
  auto other = sample.ask(staying.waiter());
  sample.forget(leaving.ticket);
  EXPECT_TRUE(held.expired());
  ASSERT_TRUE(leaving.measure);  // the measurement goes on for the others
  (*leaving.measure)();
  EXPECT_EQ(called, 0);
  EXPECT_EQ(staying.got, std::vector<std::optional<int>>{7});
  sample.forget(other.ticket);  // answered already: nothing to do
}

// A measurement that fails, or that the pool drops unrun, answers its
// waiters with nothing and keeps nothing; the next asker measures again
// instead of waiting for a round that never ends.
TEST(SharedSample, ARoundWithoutAReadingAnswersNothingAndEnds) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped unrun" : "the tool failed");
    FakeClock clock;
    int calls = 0;
    SharedSample<int> sample(
        [&]() -> int {
          if (++calls == 1 && !dropped) throw std::runtime_error("the tool failed");
          return calls;
        },
        clock, 5s);
    Answers answers;
    {
      auto asked = sample.ask(answers.waiter());
      ASSERT_TRUE(asked.measure);
      if (!dropped) (*asked.measure)();
    }
    EXPECT_EQ(answers.got, std::vector<std::optional<int>>{std::nullopt});
    EXPECT_EQ(sample.latest(), std::nullopt);
    auto again = sample.ask(answers.waiter());
    ASSERT_TRUE(again.measure);
    (*again.measure)();
    EXPECT_EQ(answers.got.back(), dropped ? 1 : 2);
  }
}

// Whichever way a measurement was started, it is the one under way: an
// asker on the event loop waits for the one a blocking `get` runs.
TEST(SharedSample, AnAskerSharesTheMeasurementOfABlockingGet) {
  FakeClock clock;
  std::atomic<int> taken = 0;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  SharedSample<int> sample(
      [&] {
        started.set_value();
        released.wait();
        return ++taken;
      },
      clock, 5s);
  auto getter = std::async(std::launch::async, [&] { return sample.get(); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  std::promise<std::optional<int>> answered;
  auto asked = sample.ask([&](const std::optional<int>& reading) { answered.set_value(reading); });
  EXPECT_FALSE(asked.fresh);
  EXPECT_FALSE(asked.measure);
  release.set_value();
  EXPECT_EQ(getter.get(), 1);
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(taken.load(), 1);
}

// A change announced while a reading is taken: whoever asked before it gets
// that reading, whoever asked after gets one taken after the change, by the
// same measurer, and only that one is kept.
TEST(SharedSample, AnAskerAfterAChangeWaitsForAReadingTakenAfterIt) {
  FakeClock clock;
  int taken = 0;
  SharedSample<int>* self = nullptr;
  Answers before, after;
  SharedSample<int> sample(
      [&] {
        if (++taken == 1) {
          self->invalidate();
          (void)self->ask(after.waiter());
        }
        return taken;
      },
      clock, 5s);
  self = &sample;
  auto asked = sample.ask(before.waiter());
  ASSERT_TRUE(asked.measure);
  (*asked.measure)();
  EXPECT_EQ(before.got, std::vector<std::optional<int>>{1});
  EXPECT_EQ(after.got, std::vector<std::optional<int>>{2});
  EXPECT_EQ(sample.fresh(), 2);
}

// A tool that fails gives the readings it gives today (docker not ok), and
// that reading is what the next asker within a second shares.
TEST(SharedVitals, AFailingToolIsReadAsTodayAndShared) {
  auto runner = std::make_shared<nimbrel::testing::ScriptedRunner>();
  runner->answer("nvidia-smi", std::unexpected(Error("failed to run `nvidia-smi`")));
  runner->answer("docker info", std::unexpected(Error("failed to run `docker`")));
  FakeClock clock;
  nimbrel::testing::TempDir tmp;
  auto system = std::make_shared<const SystemVitals>(runner, tmp.path(), clock, kFiles);
  const auto direct = runner->ran.size();
  SharedVitals shared(system, clock);
  const protocol::NodeVitals first = shared.vitals();
  EXPECT_FALSE(first.docker_ok);
  EXPECT_EQ(first.accelerator_util, protocol::Metric::unsupported());
  const auto after_one = runner->ran.size();
  EXPECT_GT(after_one, direct);
  EXPECT_EQ(shared.ready(), first);
  EXPECT_EQ(shared.vitals(), first);
  EXPECT_EQ(runner->ran.size(), after_one);
}

// A watching website wants this machine's vitals a second old at most,
// while paired machines' polls share one reading for the vitals' life: the
// website's asks measure again past a second, the polls' do not.
TEST(SharedVitals, AYoungerReadingIsMeasuredOnlyForWhoAsksForIt) {
  auto runner = std::make_shared<nimbrel::testing::ScriptedRunner>();
  FakeClock clock;
  nimbrel::testing::TempDir tmp;
  auto system = std::make_shared<const SystemVitals>(runner, tmp.path(), clock, kFiles);
  SharedVitals shared(system, clock);
  (void)shared.vitals();
  const auto one = runner->ran.size();
  clock.advance(kSampleLife);
  (void)shared.recent(kSampleLife);
  (void)shared.vitals();
  EXPECT_EQ(runner->ran.size(), one) << "a reading exactly a second old is young enough for both";
  clock.advance(1ms);
  (void)shared.vitals();
  EXPECT_EQ(runner->ran.size(), one) << "the polls' life is longer";
  (void)shared.recent(kSampleLife);
  const auto two = runner->ran.size();
  EXPECT_GT(two, one);
  clock.advance(kVitalsLife - 1ms);
  (void)shared.vitals();
  EXPECT_EQ(runner->ran.size(), two) << "the younger reading is shared with the polls";
}

TEST(SystemVitals, AControlNodeNeverAsksDocker) {
  auto runner = std::make_shared<nimbrel::testing::ScriptedRunner>();
  FakeClock clock;
  nimbrel::testing::TempDir tmp;
  SystemVitals source(runner, tmp.path(), clock, kFiles, telemetry::meminfo::kPath, DockerProbe::Never);
  EXPECT_FALSE(source.vitals().docker_ok);
  for (const auto& run : runner->ran) EXPECT_NE(run.argv.at(0), "docker");
}

}  // namespace
}  // namespace nimbrel::agent::fleet
