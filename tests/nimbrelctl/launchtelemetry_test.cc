/*
 * Checks how DockerLaunchTelemetry finds a recipe's container through docker and reads its metrics
 * or its logs. Each test scripts docker's replies on the runner and, for stats, the engine's
 * metrics on the scraper, then checks the result and often the commands run or ports scraped. For
 * stats the path is `docker ps`, `docker inspect`, then a scrape of the port found in the
 * arguments, and a failure at one step becomes the result. The telemetry object remembers its
 * previous sample between calls, so the order of calls matters.
 */
#include "nimbrelctl/launchtelemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/scraper.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"

namespace nimbrel::cli::launchtelemetry {
namespace {

using namespace std::chrono_literals;
using agent::launchstats::find_launch_container;
using agent::launchstats::LaunchContainer;
using protocol::RecipeId;
using protocol::msg::LaunchReading;
using testing::engine_metrics;
using testing::exited;
using testing::FakeClock;
using testing::ScriptedRunner;
using testing::ScriptedScraper;
using Instant = core::io::Clock::Instant;

// Dereferences the parse result unchecked, so it is meant only for literals known to be valid ids.
RecipeId id(std::string_view text) { return *RecipeId::parse(text); }

// ---- the docker side -------------------------------------------------------

const std::string kPs = "docker ps --filter label=io.nimbrelctl.recipe=demo --format {{.Names}}\t{{.State}}";
// With -a docker also lists stopped containers, which lets logs be read after a launch has exited.
const std::string kPsAll = "docker ps -a --filter label=io.nimbrelctl.recipe=demo --format {{.Names}}\t{{.State}}";
// The template prints one argument per line, so a flag and its value can arrive on separate lines.
const std::string kInspect = "docker inspect -f {{range .Args}}{{println .}}{{end}} nimbrel-demo";

class Telemetry : public ::testing::Test {
 protected:
  // Shared with the telemetry object, so a test can script replies and inspect calls through its
  // own pointer.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedScraper> scraper = std::make_shared<ScriptedScraper>();
  FakeClock clock;
  // Declared last because its initialiser uses the three members above, and members are
  // initialised in order of declaration.
  DockerLaunchTelemetry telemetry{runner, clock, scraper};

  // Scripts one running container with these arguments. Earlier replies are forgotten first so
  // that a loop over cases does not meet those of the case before.
  void running_with_args(const std::string& args) {
    runner->forget("docker ps");
    runner->forget("docker inspect");
    runner->answer("docker ps", exited(0, "nimbrel-demo\trunning\n"));
    runner->answer("docker inspect", exited(0, args));
  }
};

TEST_F(Telemetry, StatsReadsThePortFromTheContainersArguments) {
  struct Case {
    const char* what;
    std::string args;
    // Empty means that stats must fail with `failure` and never reach the scraper.
    std::optional<std::uint16_t> port;
    std::string failure;
  };
  // Arguments are trimmed and a single leading plus is accepted, so " --port=+8000 " gives 8000.
  // The first port wins: 9000 is taken although --port=1 follows. 70000 exceeds the 65535 a 16-bit
  // port can hold and is unreadable, whereas --portal is a different flag and counts as no port at
  // all.
  const Case cases[] = {
      {"flag and value on two lines", "velkor\nserve\n--port\n8000\n", 8000, ""},
      {"joined", "--port=8000\n", 8000, ""},
      {"plus sign", " --port=+8000 \n", 8000, ""},
      {"the first wins", "--port\n 9000\r\n--port=1\n", 9000, ""},
      {"port zero reads", "--port=0\n", 0, ""},
      {"out of range", "--port=70000\n", std::nullopt, "demo has an unreadable --port"},
      {"not a number", "--port=abc\n", std::nullopt, "demo has an unreadable --port"},
      {"empty", "--port=\n", std::nullopt, "demo has an unreadable --port"},
      {"two plus signs", "--port=++1\n", std::nullopt, "demo has an unreadable --port"},
      {"flag last", "serve\n--port\n", std::nullopt, "demo has an unreadable --port"},
      {"no port at all", "velkor\nserve\n--portal\n", std::nullopt, "demo does not name a port to scrape"},
  };
  for (const Case& c : cases) {
    running_with_args(c.args);
    scraper->ports.clear();
    // The same metrics are pushed for every case, so it does not matter if a case that fails
    // before the scrape leaves them unread.
    scraper->answers.push_back(engine_metrics(0, 0, 0));
    auto r = telemetry.stats(id("demo"));
    if (c.port) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(scraper->ports, std::vector<std::uint16_t>{*c.port}) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.failure) << c.what;
      EXPECT_TRUE(scraper->ports.empty()) << c.what;
    }
  }
}

TEST_F(Telemetry, StatsAsksDockerForTheRunningContainerThenItsArguments) {
  running_with_args("--port\n8000\n");
  scraper->answers.push_back(engine_metrics(0, 0, 0));
  ASSERT_TRUE(telemetry.stats(id("demo")));
  // The whole list is compared, so an extra docker call would fail this as well as a wrong order.
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{kPs, kInspect}));
}

TEST_F(Telemetry, StatsFailures) {
  struct Case {
    const char* what;
    Result<core::io::ProcessOutput> ps;
    Result<core::io::ProcessOutput> inspect;
    // Left empty for the cases that must end before the scrape; only the last one supplies a
    // reply, and it is an error.
    std::optional<Result<std::string>> scrape;
    std::string failure;
  };
  // Lines holding only blanks count as nothing listed. When docker exits nonzero its own error
  // text becomes the failure, without the newline, and a silent exit is reported by command and
  // status.
  const Case cases[] = {
      {"nothing listed", exited(0, "\n  \n"), exited(0), {}, "demo has not been launched on this machine"},
      {"listed but not running", exited(0, "nimbrel-demo\texited\n"), exited(0), {},
       "demo is not running on this machine"},
      {"docker missing", std::unexpected(Error("failed to run `docker`")), exited(0), {}, "failed to run `docker`"},
      // A daemon that is down lists nothing, which must not read as "never
      // launched"; an inspect that fails must not read as "no port".
      {"docker ps refused", exited(1, "", "Cannot connect to the Docker daemon. Is the docker daemon running?\n"),
       exited(0), {}, "Cannot connect to the Docker daemon. Is the docker daemon running?"},
      {"docker inspect refused", exited(0, "nimbrel-demo\trunning\n"),
       exited(1, "", "Error: No such object: nimbrel-demo\n"), {}, "Error: No such object: nimbrel-demo"},
      {"inspect failed silently", exited(0, "nimbrel-demo\trunning\n"), exited(1), {},
       "`docker inspect` exited 1 without saying why"},
      {"the engine is not answering", exited(0, "nimbrel-demo\trunning\n"), exited(0, "--port=8000\n"),
       fail(Error("Connection refused (os error 111)").context("127.0.0.1:8000 is not answering")),
       "127.0.0.1:8000 is not answering: Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    runner->forget("docker ps");
    runner->forget("docker inspect");
    runner->answer("docker ps", c.ps);
    runner->answer("docker inspect", c.inspect);
    if (c.scrape) scraper->answers.push_back(*c.scrape);
    auto r = telemetry.stats(id("demo"));
    ASSERT_FALSE(r) << c.what;
    // An error with context compares as one line, outermost part first and joined by ": ", as the
    // last case shows.
    EXPECT_EQ(r.error(), c.failure) << c.what;
  }
}

TEST_F(Telemetry, AskingAboutAnotherRecipeForgetsThePreviousSample) {
  // Moves the clock by `wait`, takes one sample for the recipe and returns the window it covers,
  // which is empty when there is no earlier sample to measure from.
  const auto stats_after = [&](std::string_view recipe, Instant::duration wait) {
    clock.advance(wait);
    runner->forget("docker ps");
    runner->answer("docker ps", exited(0, fmt::format("nimbrel-{}\trunning\n", recipe)));
    // The reply is the same for each recipe, so unlike `docker ps` it need not be forgotten first.
    runner->answer("docker inspect", exited(0, "--port=8000\n"));
    scraper->answers.push_back(engine_metrics(0, 0, 0));
    auto r = telemetry.stats(id(recipe));
    // An ASSERT would not compile in a lambda that returns a value, so a failure is recorded here
    // and value_or keeps the next line from reading a missing result.
    EXPECT_TRUE(r) << r.error();
    return r.value_or(LaunchReading{}).window_s;
  };
  EXPECT_EQ(stats_after("a", 0s), std::nullopt);
  EXPECT_EQ(stats_after("a", 2s), 2);
  EXPECT_EQ(stats_after("b", 2s), std::nullopt);
  // The first sample of "a" after "b" has no window, although "a" was sampled 4 seconds earlier:
  // only the latest recipe's sample is kept. The next call, 3 seconds on, measures from this one.
  EXPECT_EQ(stats_after("a", 2s), std::nullopt);
  EXPECT_EQ(stats_after("a", 3s), 3);
}

TEST_F(Telemetry, LogsAreStandardOutputThenStandardErrorSanitised) {
  runner->answer("docker ps", exited(0, "nimbrel-demo\texited\n"));
  // Exit status 1 does not make logs fail. Colour codes and carriage returns are removed, and
  // lines left blank by that are dropped. Standard output ends without a newline here, yet its
  // last line must not run into the first line of standard error.
  runner->answer("docker logs", exited(1,
                                       "\x1b[32mloading\x1b[0m\r\n"
                                       "\n"
                                       "  \x1b[2K \n"
                                       "ready on :8000",
                                       "warning: slow\n" + std::string(5000, 'x') + "\n"));
  auto logs = telemetry.logs(id("demo"), 200);
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(logs->container, "nimbrel-demo");
  EXPECT_FALSE(logs->running);
  // The line of 5000 characters is cut to 2000 and an ellipsis marks the cut.
  EXPECT_EQ(logs->lines, (std::vector<std::string>{"loading", "ready on :8000", "warning: slow",
                                                   std::string(2000, 'x') + "\u2026"}));
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{kPsAll, "docker logs --tail 200 nimbrel-demo"}));
}

TEST_F(Telemetry, LogsFailures) {
  struct Case {
    const char* what;
    Result<core::io::ProcessOutput> ps;
    Result<core::io::ProcessOutput> logs;
    std::string failure;
  };
  // Unlike a nonzero exit of `docker logs`, a docker that cannot be started is an error, and so is
  // a refused `docker ps`.
  const Case cases[] = {
      {"never launched", exited(0, ""), exited(0), "demo has not been launched on this machine"},
      {"docker ps refused", exited(1, "", "Cannot connect to the Docker daemon.\n"), exited(0),
       "Cannot connect to the Docker daemon."},
      {"docker logs cannot start", exited(0, "nimbrel-demo\trunning\n"),
       std::unexpected(Error("failed to run `docker`")), "failed to run `docker`"},
  };
  for (const Case& c : cases) {
    runner->forget("docker ps");
    runner->forget("docker logs");
    runner->answer("docker ps", c.ps);
    runner->answer("docker logs", c.logs);
    auto r = telemetry.logs(id("demo"), 10);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.failure) << c.what;
  }
}

TEST_F(Telemetry, TheFirstListedContainerIsTaken) {
  // The leading empty line is skipped and the blanks around name and state are trimmed before the
  // first entry is taken.
  runner->answer("docker ps", exited(0, "\n nimbrel-demo-rank0\trunning \nnimbrel-demo\trunning\n"));
  EXPECT_EQ(find_launch_container(*runner, "demo", true), (LaunchContainer{"nimbrel-demo-rank0", true}));
  runner->forget("docker ps");
  // A line without a tab carries no state, so the container is still found but does not count as
  // running.
  runner->answer("docker ps", exited(0, "nimbrel-demo\n"));
  EXPECT_EQ(find_launch_container(*runner, "demo", true), (LaunchContainer{"nimbrel-demo", false}));
}

}  // namespace
}  // namespace nimbrel::cli::launchtelemetry
