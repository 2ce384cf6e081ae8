// The docker launcher against a scripted docker client: which commands run,
// in which order, and how docker's answers become results.
#include "nimbrelctl-agent/launcher/docker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::launcher {
namespace {

namespace fs = std::filesystem;
using protocol::RecipeId;
using protocol::msg::RunningLaunch;
using testing::exited;
using testing::ScriptedRunner;
using testing::TempDir;

// Parses a recipe the tests take as given. ASSERT cannot be used in a function that returns a
// value, hence EXPECT; the yaml passed in must parse.
core::Recipe recipe_from(std::string_view name, std::string_view yaml) {
  auto recipe = core::Recipe::parse(
      name, yaml, core::RecipeSource{core::RecipeSource::Registry{"lab", "file:///srv/lab"}});
  EXPECT_TRUE(recipe) << recipe.error().message();
  return *recipe;
}

// For ids known to be valid: the parse result is dereferenced without a check.
RecipeId id(std::string_view text) { return *RecipeId::parse(text); }

// Launchable as it stands once weights exist: port 8000 ends up in the endpoint, and org/demo is
// looked up in the cache as models--org--demo.
constexpr std::string_view kDemo = "model: org/demo\ncontainer: img:1\nruntime: nimbrel\ndefaults:\n  port: 8000\n";

// The members are initialized in the order they are declared, which the launcher needs: it is
// built from cache and runner, and cache from tmp. No weights exist at first, so a launch is
// refused until weights_for has written some, unless the settings name a path to load from.
class DockerLaunching : public ::testing::Test {
 protected:
  TempDir tmp;
  // A command with no scripted answer counts as a success; several tests launch without scripting
  // docker run and rely on that.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::string cache = (tmp.path() / "hf").string();
  DockerLauncher launcher{core::HostSnapshot{"/home/ada", cache, {}, {{1000, 1000}}}, runner};

  // Takes the repository name in the cache's spelling, with -- for the slash: org--demo makes
  // models--org--demo. A single byte of weights is enough for the model to count as present.
  void weights_for(std::string_view org_name) {
    const std::string dir = std::string("hf/hub/models--") + std::string(org_name);
    tmp.write(dir + "/snapshots/abc/model.safetensors", "w");
  }
  // Builds the expected line from the launcher's own command_for, so a comparison with it proves
  // that launch runs that command, not that its flags are right. The recipe's name serves as the
  // id and must be valid as one.
  std::string docker_run_line(const core::Recipe& recipe, const core::ScalarMap& settings = {}) {
    auto command = launcher.command_for(id(recipe.name), recipe, settings);
    EXPECT_TRUE(command);
    std::string line;
    for (const auto& a : command->to_argv()) line += (line.empty() ? "" : " ") + a;
    return line;
  }
};

// No weights are written first, so this also shows that a preview does not need the model in the
// cache. The unapplied list draws on both the settings and the recipe's defaults; port is absent
// because it was applied.
TEST_F(DockerLaunching, PreviewRunsNothingAndListsTheUnappliedKeys) {
  const auto recipe = recipe_from("demo", "model: org/demo\ncontainer: img:1\nruntime: nimbrel\ndefaults:\n"
                                          "  port: 8000\n  not_a_flag: 3\n");
  auto preview = launcher.preview(id("demo"), recipe, {{"also_not_a_flag", core::ScalarValue{true}}});
  ASSERT_TRUE(preview) << protocol::msg::debug(preview.error());
  EXPECT_TRUE(preview->command.starts_with("docker run ")) << preview->command;
  EXPECT_NE(preview->command.find("--name nimbrel-demo"), std::string::npos) << preview->command;
  EXPECT_EQ(preview->unapplied, (std::vector<std::string>{"also_not_a_flag", "not_a_flag"}));
  EXPECT_TRUE(runner->ran.empty());
}

TEST_F(DockerLaunching, ARecipeThatCannotBeLaunchedIsRefusedByTheTranslation) {
  const auto foreign = recipe_from("other", "model: org/x\ncontainer: img:1\nruntime: tgi\n");
  // org/x has no weights either, so getting NotLaunchable from launch and not LaunchFailed shows
  // that the translation comes before the cache check.
  for (auto result : {launcher.preview(id("other"), foreign, {}).error(), launcher.launch(id("other"), foreign, {}).error()}) {
    const auto* refused = std::get_if<AgentError::NotLaunchable>(&result.value);
    ASSERT_NE(refused, nullptr) << protocol::msg::debug(result);
    EXPECT_EQ(refused->recipe, id("other"));
    EXPECT_NE(refused->reason.find("tgi"), std::string::npos) << refused->reason;
  }
  // The refusal names the id the recipe was asked for by, even when the
  // recipe's own name could not be one.
  auto bad = launcher.preview(id("asked-for"), recipe_from("Bad_Name", kDemo), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<AgentError::NotLaunchable>(bad.error().value).recipe, id("asked-for"));

  // A key holding `=` would come after the operator's HF_HUB_OFFLINE=1 and win.
  weights_for("org--demo");
  // The weights are in place, so only the env key can stop this launch. Quoting it in the yaml
  // makes the equals sign part of the name; the value is empty.
  const auto online = recipe_from("demo", std::string(kDemo) + "env:\n  \"HF_HUB_OFFLINE=0\": \"\"\n");
  auto launched = launcher.launch(id("demo"), online, {});
  ASSERT_FALSE(launched);
  EXPECT_TRUE(std::get<AgentError::NotLaunchable>(launched.error().value)
                  .reason.starts_with("demo: a recipe may not set \"HF_HUB_OFFLINE=0\". "))
      << protocol::msg::debug(launched.error());
  EXPECT_TRUE(runner->ran.empty());
}

// Docker refuses a second container under a name in use, so the removal has to come first. The
// command list is compared whole, so an extra command would fail the test too.
TEST_F(DockerLaunching, LaunchRemovesTheOldContainerThenRunsAndNamesTheEndpoint) {
  weights_for("org--demo");
  const auto recipe = recipe_from("demo", kDemo);
  const std::string run_line = docker_run_line(recipe);
  auto started = launcher.launch(id("demo"), recipe, {});
  ASSERT_TRUE(started) << protocol::msg::debug(started.error());
  EXPECT_EQ(*started, (StartedLaunch{"nimbrel-demo", "http://localhost:8000/v1"}));
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"docker rm -f nimbrel-demo", run_line}));
  // The run may pull the image first, so it gets the long limit.
  EXPECT_EQ(runner->ran[0].limits, DockerLimits{}.command);
  EXPECT_EQ(runner->ran[1].limits, DockerLimits{}.run);
}

TEST_F(DockerLaunching, TheEndpointFollowsThePortSetting) {
  weights_for("org--demo");
  const auto recipe = recipe_from("demo", kDemo);
  const auto no_port = recipe_from("demo", "model: org/demo\ncontainer: img:1\nruntime: nimbrel\n");
  struct Case {
    const char* what;
    const core::Recipe& recipe;
    core::ScalarMap settings;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"an override wins", recipe, {{"port", core::ScalarValue{std::int64_t{9001}}}}, "http://localhost:9001/v1"},
      {"port 0 has no endpoint", recipe, {{"port", core::ScalarValue{std::int64_t{0}}}}, std::nullopt},
      {"no port, no endpoint", no_port, {}, std::nullopt},
  };
  // In all three cases the launch itself succeeds; without a usable port only the endpoint is
  // missing from the result.
  for (const Case& c : cases) {
    auto started = launcher.launch(id("demo"), c.recipe, c.settings);
    ASSERT_TRUE(started) << c.what;
    EXPECT_EQ(started->endpoint, c.endpoint) << c.what;
  }
}

TEST_F(DockerLaunching, TheModelCacheIsCheckedBeforeDockerRuns) {
  const auto recipe = recipe_from("demo", kDemo);
  auto absent = launcher.launch(id("demo"), recipe, {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(std::get<AgentError::LaunchFailed>(absent.error().value).detail,
            "the model `org/demo` is not in this machine's HuggingFace cache (" + cache +
                "). The launch runs offline, so it cannot download it \u2014 fetch it first with `hf download "
                "org/demo`.");

  // A snapshot directory now exists but holds no weights, which has to be told apart from a model
  // that was never fetched: the detail changes, though both end in LaunchFailed.
  tmp.write("hf/hub/models--org--demo/snapshots/abc/config.json", "{}");
  auto metadata_only = launcher.launch(id("demo"), recipe, {});
  ASSERT_FALSE(metadata_only);
  EXPECT_EQ(std::get<AgentError::LaunchFailed>(metadata_only.error().value).detail,
            "the model `org/demo` has a cache directory in " + cache +
                " but no weight files \u2014 what an interrupted or metadata-only download leaves behind. Complete "
                "it with `hf download org/demo`.");
  // Has to be checked at this point, since the next launch does reach docker.
  EXPECT_TRUE(runner->ran.empty());

  // An engine that loads the model from a path needs nothing in the cache.
  auto from_path = launcher.launch(id("demo"), recipe, {{"model_from_path", core::ScalarValue{std::string("/models/demo")}}});
  EXPECT_TRUE(from_path) << protocol::msg::debug(from_path.error());
  // A model that is a local path rather than a repository is no hub id:
  // refused as not launchable, with no hint to download it.
  auto local =
      launcher.launch(id("local"), recipe_from("local", "model: /models/x\ncontainer: img:1\nruntime: nimbrel\n"), {});
  ASSERT_FALSE(local);
  const auto& refused = std::get<AgentError::NotLaunchable>(local.error().value);
  EXPECT_TRUE(refused.reason.starts_with("local: the model \"/models/x\" is not a model hub id.")) << refused.reason;
  EXPECT_EQ(refused.reason.find("hf download"), std::string::npos) << refused.reason;
}

TEST_F(DockerLaunching, DockerRunFailures) {
  weights_for("org--demo");
  const auto recipe = recipe_from("demo", kDemo);
  // A docker that ran and failed: the detail is made of the exit status and the trimmed stderr.
  runner->answer("docker run", exited(125, "", "docker: Error response from daemon: Conflict.\n"));
  auto refused = launcher.launch(id("demo"), recipe, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<AgentError::LaunchFailed>(refused.error().value).detail,
            "docker run exited 125: docker: Error response from daemon: Conflict.");

  runner->forget("docker run");
  // Here docker could not be started at all, so there is no exit status; the detail is the error
  // chain, context first and cause after it.
  runner->answer("docker run", std::unexpected(Error("No such file or directory (os error 2)")
                                                   .context("failed to run `docker`")));
  auto missing = launcher.launch(id("demo"), recipe, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<AgentError::LaunchFailed>(missing.error().value).detail,
            "failed to run `docker`: No such file or directory (os error 2)");
}

TEST_F(DockerLaunching, ARemovalThatFailsDoesNotStopTheLaunch) {
  weights_for("org--demo");
  runner->answer("docker rm", exited(1, "", "Error: No such container: nimbrel-demo\n"));
  EXPECT_TRUE(launcher.launch(id("demo"), recipe_from("demo", kDemo), {}));
  EXPECT_EQ(runner->ran.size(), 2u);
}

// The ids are cleaned before use: the first listing has padding, a carriage return and a blank
// line, and yields just abc123 and def456. An empty listing falls back to the container name,
// nimbrel- and the recipe id.
TEST_F(DockerLaunching, StopStopsEveryLabelledContainerInOneCommand) {
  const std::string ps = "docker ps -q --filter label=io.nimbrelctl.recipe=demo";
  struct Case {
    const char* what;
    std::string listing;
    std::string stop_line;
  };
  const Case cases[] = {
      {"two running, in listing order", "abc123\n  def456 \r\n\n", "docker stop abc123 def456"},
      {"none running: the single-node name", "\n", "docker stop nimbrel-demo"},
  };
  for (const Case& c : cases) {
    // The runner records across cases, so the list is emptied to compare this case's commands
    // alone.
    runner->ran.clear();
    runner->forget("docker ps");
    runner->answer("docker ps", exited(0, c.listing));
    EXPECT_TRUE(launcher.stop(id("demo"))) << c.what;
    EXPECT_EQ(runner->commands(), (std::vector<std::string>{ps, c.stop_line})) << c.what;
  }
}

// In the three cases where the listing fails, docker stop is scripted to succeed, so a launcher
// that went on to stop would report success and fail the test. In the first case the listing is
// empty, so the stop by name runs and its stderr becomes the detail.
TEST_F(DockerLaunching, StopFailuresCarryDockersWords) {
  struct Case {
    const char* what;
    Result<core::io::ProcessOutput> ps;
    Result<core::io::ProcessOutput> stop;
    std::string detail;
  };
  const Case cases[] = {
      {"nothing of that name", exited(0, ""), exited(1, "", "Error response from daemon: No such container: "
                                                            "nimbrel-demo\n"),
       "Error response from daemon: No such container: nimbrel-demo"},
      {"listing refused", exited(1, "", "  Cannot connect to the Docker daemon\n"), exited(0),
       "Cannot connect to the Docker daemon"},
      {"listing failed without a word", exited(1), exited(0), "`docker ps` exited 1 without saying why"},
      {"docker missing", std::unexpected(Error("failed to run `docker`")), exited(0), "failed to run `docker`"},
  };
  for (const Case& c : cases) {
    runner->forget("docker ps");
    runner->forget("docker stop");
    runner->answer("docker ps", c.ps);
    runner->answer("docker stop", c.stop);
    auto stopped = launcher.stop(id("demo"));
    ASSERT_FALSE(stopped) << c.what;
    EXPECT_EQ(std::get<AgentError::LaunchFailed>(stopped.error().value).detail, c.detail) << c.what;
  }
}

// Each line is split at tabs into name and status; a third field is ignored, blank lines are
// skipped and a missing status becomes empty. The recipe id is what follows nimbrel- in the name:
// nimbrel-demo-rank1 gives demo-rank1. Demo is no valid id and worker lacks the prefix, so both
// are listed without one.
TEST_F(DockerLaunching, RunningReadsNamesAndStatuses) {
  runner->answer("docker ps", exited(0,
                                     "nimbrel-demo-rank1\tUp 2 hours\n"
                                     "nimbrel-Demo\tUp 5 seconds\textra\r\n"
                                     "   \n"
                                     "worker\n"));
  auto running = launcher.running();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (std::vector<RunningLaunch>{{"nimbrel-demo-rank1", id("demo-rank1"), "Up 2 hours"},
                                                  {"nimbrel-Demo", std::nullopt, "Up 5 seconds"},
                                                  {"worker", std::nullopt, ""}}));
  EXPECT_EQ(runner->commands(),
            (std::vector<std::string>{"docker ps --filter label=io.nimbrelctl.managed=1 --format {{.Names}}\t{{.Status}}"}));
}

// Both ways of failing, a non-zero exit and a program that cannot be started, become
// DockerUnavailable here, while stop reports the same failures as LaunchFailed.
TEST_F(DockerLaunching, RunningWithoutDockerIsDockerUnavailable) {
  runner->answer("docker ps", exited(1, "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                                            "Is the docker daemon running?\n"));
  auto down = launcher.running();
  ASSERT_FALSE(down);
  EXPECT_EQ(std::get<AgentError::DockerUnavailable>(down.error().value).detail,
            "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
  runner->forget("docker ps");
  runner->answer("docker ps", std::unexpected(Error("failed to run `docker`")));
  down = launcher.running();
  ASSERT_FALSE(down);
  EXPECT_EQ(std::get<AgentError::DockerUnavailable>(down.error().value).detail, "failed to run `docker`");
}

// The real process runner starting the fake docker program: the argument
// vector reaches docker exactly, and docker's status and words come back.
TEST(LauncherWithFakeDocker, LaunchAndStopThroughTheProcessRunner) {
  TempDir tmp;
  const fs::path answers = tmp.path() / "answers";
  fs::create_directories(answers);
  const fs::path log = tmp.path() / "argv.log";
  core::Environment env = core::Environment::capture();
  // Set before the runner is made from this environment: one variable names the directory of
  // prepared answers, the other the file where the calls are logged.
  env.set("NIMBREL_FAKE_DOCKER", answers.string());
  env.set("NIMBREL_FAKE_LOG", log.string());
  tmp.write("hf/hub/models--org--demo/snapshots/abc/model.safetensors", "w");
  DockerLauncher launcher{core::HostSnapshot{"/home/ada", (tmp.path() / "hf").string(), {}, {{1000, 1000}}},
                          std::make_shared<testing::FakeProgramsRunner>(env)};
  const auto recipe = recipe_from("demo", kDemo);

  // The answer files are named after the docker subcommand. rm.status holds for both removals,
  // while run.1 and run.2 answer the first and the second docker run; ps.stdout is the listing
  // that stop reads.
  tmp.write("answers/rm.status", "1");
  tmp.write("answers/run.1.status", "0");
  tmp.write("answers/run.2.stderr", "docker: invalid reference format.\n");
  tmp.write("answers/run.2.status", "125");
  tmp.write("answers/ps.stdout", "c0ffee\n");
  EXPECT_TRUE(launcher.launch(id("demo"), recipe, {}));
  auto second = launcher.launch(id("demo"), recipe, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(std::get<AgentError::LaunchFailed>(second.error().value).detail,
            "docker run exited 125: docker: invalid reference format.");
  EXPECT_TRUE(launcher.stop(id("demo")));

  const std::string logged = testing::read_file(log);
  const std::string run_line = [&] {
    std::string line;
    for (const auto& a : launcher.command_for(id("demo"), recipe, {})->to_argv()) line += (line.empty() ? "" : " ") + a;
    return line;
  }();
  // Six calls in order: a removal and a run for each of the two launches, then the listing and the
  // stop of the one id it gave.
  EXPECT_EQ(logged, "docker rm -f nimbrel-demo\n" + run_line + "\ndocker rm -f nimbrel-demo\n" + run_line +
                        "\ndocker ps -q --filter label=io.nimbrelctl.recipe=demo\ndocker stop c0ffee\n");
}

}  // namespace
}  // namespace nimbrel::agent::launcher
