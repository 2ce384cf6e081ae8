// `run`: the launch sequence with a scripted runner and no start-check wait,
// and what the built program prints for --print and the early failures.
#include "nimbrelctl/commands/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "nimbrelctl-core/settings/caution.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

using nimbrel::testing::exited;
using nimbrel::testing::ScriptedRunner;

RunArgs run_args(std::string recipe, std::vector<std::string> options = {}, bool print = false) {
  RunArgs a;
  a.recipe = std::move(recipe);
  a.options = std::move(options);
  a.print = print;
  return a;
}


class RunSequence : public UserCommands {
 protected:
  InProcess in;
  ScriptedRunner& runner = in.runner;
  Captured& out = in.out;
  Captured& err = in.err;

  void SetUp() override {
    UserCommands::SetUp();
    in.env = snapshot();
    add_registry("lab", {{"ab", recipe_yaml("org/ab", "defaults:\n  port: 8123\n")},
                         {"plain", recipe_yaml("plainmodel")},
                         {"bare", recipe_yaml("org/bare")}});
    dir.write("hf/hub/models--org--ab/snapshots/r1/model.safetensors", "w");
    runner.answer("docker ps", exited(0, "f00d\n"));
  }

  Status launch(RunArgs args) {
    if (args.recipe.empty()) args.recipe = "ab";
    return run_recipe(in.context(), args);
  }
  // The same launch with another runner.
  Status launch_with(const ScriptedRunner& other, RunArgs args) {
    return run_recipe(core::Context{other, in.files, in.clock, in.env, out.file, err.file, in.ports}, args);
  }

  std::string disk_warning() const {
    auto w = warn_low_disk(in.files, hf);
    return w ? "warning: " + *w + "\n" : "";
  }
};

TEST_F(RunSequence, PullsReplacesStartsChecksAndPrintsTheFourLines) {
  ASSERT_TRUE(launch({}).has_value());
  const auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_TRUE(cmds[0].starts_with("nvidia-smi --query-gpu="));
  EXPECT_EQ(cmds[1], "docker pull example/engine:1");
  EXPECT_TRUE(runner.ran[1].streaming);
  EXPECT_EQ(cmds[2], "docker rm -f nimbrel-ab");
  EXPECT_TRUE(cmds[3].starts_with("docker run ")) << cmds[3];
  EXPECT_NE(cmds[3].find(" --rm "), std::string::npos);
  EXPECT_FALSE(runner.ran[3].streaming);
  EXPECT_EQ(runner.ran[4].argv,
            (std::vector<std::string>{"docker", "ps", "-q", "--filter", "label=io.nimbrelctl.recipe=ab"}));
  EXPECT_EQ(out.text(),
            "started nimbrel-ab\n"
            "endpoint: http://localhost:8123/v1\n"
            "logs:     nimbrelctl logs ab --follow\n"
            "stop:     nimbrelctl stop ab\n");
  EXPECT_EQ(err.text(), disk_warning() + "pulling example/engine:1 ...\n");
  // The start check looked only after waiting its three seconds.
  EXPECT_EQ(in.clock.slept(), std::chrono::seconds(3));
}

TEST_F(RunSequence, PortZeroDropsTheEndpointLineAndNoPullSkipsThePull) {
  RunArgs args;
  args.port = 0;
  args.no_pull = true;
  ASSERT_TRUE(launch(args).has_value());
  EXPECT_EQ(out.text(), "started nimbrel-ab\nlogs:     nimbrelctl logs ab --follow\nstop:     nimbrelctl stop ab\n");
  const auto cmds = runner.commands();
  EXPECT_EQ(cmds[1], "docker rm -f nimbrel-ab");
  EXPECT_TRUE(cmds[2].starts_with("docker run "));
  EXPECT_EQ(err.text(), disk_warning());
}

TEST_F(RunSequence, AContainerGoneAtTheStartCheckFailsTheLaunch) {
  runner.forget("docker ps");
  runner.answer("docker ps", exited(0, " \n"));
  auto r = launch({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "`nimbrel-ab` started and then exited within 3s.\nThat is the container failing at load rather than the "
            "launch failing: docker accepted it, and the engine stopped afterwards.\nIts logs are already gone, "
            "because the launch runs with `--rm`. Re-run keeping the container so they survive:\n    nimbrelctl run "
            "ab --no-rm\nthen read them with `nimbrelctl logs ab`. The usual causes are an image with no kernel "
            "target for this checkpoint, a KV dtype the engine refuses, and not enough memory.");
  EXPECT_EQ(out.text(), "");
}

TEST_F(RunSequence, WithNoRmTheStartCheckPointsAtTheKeptLogs) {
  runner.forget("docker ps");
  runner.answer("docker ps", exited(0, ""));
  RunArgs args;
  args.no_rm = true;
  auto r = launch(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(runner.commands()[3].find(" --rm "), std::string::npos);
  EXPECT_NE(r.error().message().find("kept because of `--no-rm`, so its logs survive. Read them with:\n"
                                     "    nimbrelctl logs ab\nThe usual causes"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("already gone"), std::string::npos);
}

TEST_F(RunSequence, ADockerThatCannotAnswerTheStartCheckCountsAsUp) {
  runner.forget("docker ps");
  runner.answer("docker ps", exited(1, "", "Cannot connect"));
  EXPECT_TRUE(launch({}).has_value());
  EXPECT_TRUE(out.text().starts_with("started nimbrel-ab\n"));
}

TEST_F(RunSequence, DockerFailuresStopTheSequence) {
  {
    ScriptedRunner& r = runner;
    r.answer("docker pull", exited(3));
    auto res = launch({});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "`docker pull example/engine:1` failed with status 3");
    EXPECT_EQ(r.commands().size(), 2u);  // the query and the pull; nothing removed or started
  }
  ScriptedRunner fresh;
  fresh.answer("docker run", exited(125, "", "\n  docker: invalid reference format.\n\n"));
  fresh.answer("docker rm", std::unexpected(Error("failed to run `docker`")));  // ignored
  auto res = launch_with(fresh, run_args("ab"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "`docker run` failed with status 125:\ndocker: invalid reference format.");
  ScriptedRunner missing;
  missing.answer("docker pull", std::unexpected(Error("failed to run `docker`")));
  res = launch_with(missing, run_args("ab"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "failed to run `docker`");
}

TEST_F(RunSequence, TheOfflineCacheCheck) {
  auto r = launch(run_args("@lab/bare"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "`@lab/bare` needs the model `org/bare`, which is not in " + hf.string() +
                ".\nThe launch runs offline, so it cannot download it. Fetch it first:\n    hf download org/bare");
  EXPECT_EQ(runner.commands().size(), 1u);  // only the accelerator query

  dir.write("hf/hub/models--org--bare/refs/main", "r1");
  r = launch(run_args("bare"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "`bare` needs the model `org/bare`. Its cache directory exists in " + hf.string() +
                ", but holds no weight files \u2014 only metadata, which is what an interrupted or metadata-only "
                "download leaves behind.\nThe launch runs offline, so it cannot fetch the rest. Complete it with:\n"
                "    hf download org/bare");

  // Loading from a path skips it; a model id without an organisation is no
  // hub id, so that recipe is refused before any cache is looked at.
  EXPECT_TRUE(launch(run_args("bare", {"model_from_path=/models/bare"})).has_value());
  r = launch(run_args("plain"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("plain: the model \"plainmodel\" is not a model hub id."))
      << r.error().message();
}

TEST_F(RunSequence, CautionsFollowTheAcceleratorAndUnmappedSettingsWarn) {
  runner.answer(
      "nvidia-smi --query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,temperature.gpu,power.draw",
      exited(0, "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W\n"));
  ASSERT_TRUE(launch(run_args("ab", {"gpu_memory_utilization=0.95", "max_seq_len=4096"}, true)).has_value());
  const auto caution = core::settings::caution("gpu_memory_utilization", "NVIDIA GB10", 0.95);
  ASSERT_TRUE(caution.has_value());
  EXPECT_EQ(err.text(),
            "warning: `max_seq_len` is not a setting this version understands; it will NOT be applied (value: 4096). "
            "That is the engine's flag name; the setting key is `max_model_len`\n"
            "warning: " + *caution + "\n" + disk_warning());
  EXPECT_EQ(runner.commands().size(), 1u);  // --print runs no docker command
}

TEST(RunHelpers, LowDiskWarningAtTwentyFiveGibibytes) {
  EXPECT_EQ(low_disk_warning(26843545600u, "/m"), std::nullopt);
  EXPECT_EQ(low_disk_warning(std::nullopt, "/m"), std::nullopt);
  auto w = low_disk_warning(26800000000u, "/m");  // 24.96 GiB
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->starts_with("only 25.0 GB free on /m. The runtime image is ~3 GB")) << *w;
}

TEST(RunHelpers, ServingPortFallsBackToTheEngineDefault) {
  EXPECT_EQ(serving_port({"--x", "1", "--port", "9000", "--port", "1"}), "9000");
  EXPECT_EQ(serving_port({"--x", "--port"}), "8888");
  EXPECT_EQ(serving_port({}), "8888");
}

TEST(RunHelpers, NormalizeFlagArgNeedsAFlagAndANumber) {
  EXPECT_TRUE(normalize_flag_arg("--gpu-memory-utilization", "0.95", "NVIDIA GB10").has_value());
  // An optional sign, the plus included, but only one.
  EXPECT_TRUE(normalize_flag_arg("--gpu-memory-utilization", "+0.95", "NVIDIA GB10").has_value());
  EXPECT_TRUE(normalize_flag_arg("--gpu-memory-utilization", "+9.5e-1", "NVIDIA GB10").has_value());
  for (const char* bad : {"++0.95", "+-0.95", "+", "+ 0.95", "0.95+"})
    EXPECT_FALSE(normalize_flag_arg("--gpu-memory-utilization", bad, "NVIDIA GB10").has_value()) << bad;
  EXPECT_FALSE(normalize_flag_arg("gpu-memory-utilization", "0.95", "NVIDIA GB10").has_value());
  EXPECT_FALSE(normalize_flag_arg("--gpu-memory-utilization", "high", "NVIDIA GB10").has_value());
  EXPECT_FALSE(normalize_flag_arg("--gpu-memory-utilization", "0.5", "NVIDIA GB10").has_value());
}

// The built program, where nothing starts: --print and the early failures.
class RunCommand : public UserCommands {
 protected:
  void SetUp() override {
    UserCommands::SetUp();
    add_registry("lab", {{"ab", recipe_yaml("org/ab", "defaults:\n  api_key: hunter2\n")}});
  }
  std::string docker_calls() const {
    std::string out;
    std::istringstream lines(calls());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("docker")) out += line + "\n";
    }
    return out;
  }
};

TEST_F(RunCommand, PrintShowsTheCommandAndRunsNothing) {
  auto r = nimbrelctl({"run", "ab", "--print", "-o", "flavour=sweet", "--image", "other/img:2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("docker run ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_NE(r.out.find(" --rm "), std::string::npos);
  EXPECT_NE(r.out.find(" other/img:2 "), std::string::npos);
  EXPECT_NE(r.out.find("--auth-token '<redacted>'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_NE(r.err.find("warning: `flavour` is not a setting this version understands; it will NOT be applied "
                       "(value: sweet)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(docker_calls(), "");

  auto kept = nimbrelctl({"run", "ab", "--print", "--no-rm", "--portable"}, {{"HF_HOME", std::nullopt}});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out.find(" --rm "), std::string::npos);
  EXPECT_NE(kept.out.find("\"$HOME\""), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find(home.string()), std::string::npos);

  // --portable without --print changes nothing: the launch goes ahead (and
  // stops at the empty model cache here).
  auto portable = nimbrelctl({"run", "ab", "--portable"});
  EXPECT_EQ(portable.status, 1);
  EXPECT_NE(portable.err.find("needs the model `org/ab`, which is not in"), std::string::npos) << portable.err;
  EXPECT_EQ(docker_calls(), "");
}

TEST_F(RunCommand, EarlyFailuresNameTheirCause) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "abx"}, "error: no recipe named `abx`. Did you mean ab?\n"},
      {{"run", "ab", "-o", "novalue"}, "error: expected KEY=VALUE, got `novalue`\n"},
      {{"run", "ab", "--rank", "0", "--world-size", "1", "--master-addr", "10.0.0.1"},
       "error: --world-size must be at least 2 for a multi-node launch\n"},
      {{"run", "ab", "--rank", "2", "--world-size", "2", "--master-addr", "10.0.0.1"},
       "error: --rank 2 is out of range for --world-size 2\n"},
  };
  for (const auto& c : cases) {
    auto r = nimbrelctl(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(docker_calls(), "");
}

TEST_F(RunCommand, AnImageShapedLikeAnOptionIsRefusedBeforeAnythingRuns) {
  const std::string refusal =
      "error: ab: `container: --privileged` starts with `-`, so it would be read as an option rather than a value. "
      "`RecipeId` forbids this for the same reason: a leading dash lets a name be parsed as a flag.\n";
  dir.write("hf/hub/models--org--ab/snapshots/r1/model.safetensors", "w");
  for (const auto& args : {std::vector<std::string>{"run", "ab", "--image=--privileged", "--print"},
                           std::vector<std::string>{"run", "ab", "--image=--privileged"}}) {
    auto r = nimbrelctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
  EXPECT_EQ(docker_calls(), "");
}

TEST_F(RunCommand, AFailedPullEndsTheLaunchBeforeAnythingIsRemoved) {
  dir.write("hf/hub/models--org--ab/snapshots/r1/model.safetensors", "w");
  docker_answers("pull", 0, "", 1, "denied\n");
  auto r = nimbrelctl({"run", "ab"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("pulling example/engine:1 ...\ndenied\nerror: `docker pull example/engine:1` failed "
                              "with status 1\n"))
      << r.err;
  EXPECT_EQ(docker_calls(), "docker pull example/engine:1\n");
}

// A recipe's default written as the text "+0.95" reaches the engine as it is
// written; the caution must still see the number.
TEST_F(RunCommand, TheCautionScanReadsASignedNumber) {
  add_registry("signed", {{"sg", recipe_yaml("org/sg", "defaults:\n  gpu_memory_utilization: \"+0.95\"\n")}});
  auto r = nimbrelctl({"run", "sg", "--print"},
                      {{"NIMBREL_FAKE_GPU", "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" --gpu-memory-utilization +0.95"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: gpu_memory_utilization 0.95 is above 0.88 on NVIDIA GB10."), std::string::npos)
      << r.err;
}

TEST_F(RunCommand, PortablePrintReplacesTheHomeOnlyAtAPathBoundary) {
  const std::string sibling = home.string() + "2/hf";  // shares home's text, not its folder
  auto beside = nimbrelctl({"run", "ab", "--print", "--portable"}, {{"HF_HOME", sibling}});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_NE(beside.out.find(" -v " + sibling + ":/cache/huggingface "), std::string::npos) << beside.out;
  EXPECT_EQ(beside.out.find("\"$HOME\""), std::string::npos) << beside.out;

  auto slash = nimbrelctl({"run", "ab", "--print", "--portable"},
                          {{"HOME", home.string() + "/"}, {"HF_HOME", (home / "hf").string()}});
  EXPECT_EQ(slash.status, 0) << slash.err;
  EXPECT_NE(slash.out.find(" -v \"$HOME\"/hf:/cache/huggingface "), std::string::npos) << slash.out;
}

TEST_F(RunCommand, AMultiNodeRankGoesIntoThePrintedCommand) {
  auto r = nimbrelctl({"run", "ab", "--print", "--rank", "1", "--world-size", "2", "--master-addr", "10.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("10.0.0.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("29500"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace nimbrel::cli::testing
