/*
 * Checks two launcher front ends over a scripted command runner, so what matters is which docker
 * commands reach it and how many. SharedListing is driven by a fake clock that the test advances
 * by hand, which makes the one-second sharing exact; the runner's command log then shows whether
 * an answer was reused or listed again. NoContainers is given a docker launcher too and must leave
 * its runner untouched.
 */
#include "nimbrelctl-agent/launcher/shared.h"

#include <gtest/gtest.h>

#include "nimbrelctl-agent/launcher/docker.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::launcher {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::FakeClock;
using testing::ScriptedRunner;

const std::string kListing = "docker ps --filter label=io.nimbrelctl.managed=1 --format {{.Names}}\t{{.Status}}";

std::size_t listings(const ScriptedRunner& runner) {
  std::size_t n = 0;
  for (const auto& line : runner.commands()) n += line == kListing;
  return n;
}

TEST(SharedListing, StatusesWithinASecondShareOneListingAndAStopDropsIt) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->answer("docker ps", exited(0, "nimbrel-demo\tUp 2 hours\n"));
  FakeClock clock;
  auto docker = std::make_shared<const DockerLauncher>(core::HostSnapshot{"/home/ada", "/tmp/hf", {}, {}}, runner);
  SharedListing shared(docker, clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(shared.running());
  EXPECT_EQ(listings(*runner), 1u);
  clock.advance(1001ms);
  EXPECT_EQ(shared.running()->size(), 1u);
  EXPECT_EQ(listings(*runner), 2u);

  // What the stop changed shows at once, not a second later.
  runner->forget("docker ps");
  runner->answer("docker ps", exited(0, ""));
  (void)shared.stop(*protocol::RecipeId::parse("demo"));
  // Taken after the stop, so a listing the stop itself might run is not counted. The clock is not
  // advanced in between, so age cannot explain the fresh listing below.
  const auto before = listings(*runner);
  EXPECT_EQ(shared.running()->size(), 0u);
  EXPECT_EQ(listings(*runner), before + 1);
}

TEST(NoContainers, RunsNothingListsNothingAndRefusesAStopWithItsReason) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto docker = std::make_shared<const DockerLauncher>(core::HostSnapshot{"/home/ada", "/tmp/hf", {}, {}}, runner);
  NoContainers none(docker, "control only");
  EXPECT_EQ(none.running(), Listing{});
  auto stopped = none.stop(*protocol::RecipeId::parse("demo"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(std::get<AgentError::NotLaunchable>(stopped.error().value).reason, "control only");
  EXPECT_TRUE(runner->ran.empty());
}

}  // namespace
}  // namespace nimbrel::agent::launcher
