#include "nimbrelctl-agent/fleet/shared_sample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
