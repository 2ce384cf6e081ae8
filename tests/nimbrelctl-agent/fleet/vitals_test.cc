/*
 * Tests how SystemVitals builds one NodeVitals from nvidia-smi, docker info, a meminfo file and
 * the free disk space, and how DockerRunning picks the recipe of a running container. Construction
 * runs the device query once and vitals() runs it again beside docker info, so a test that scripts
 * two nvidia-smi answers feeds start-up with the first and the sample with the second. Start-up
 * decides which device readings the machine has; the sample fills in their values. Most tests
 * script the tools and the clock, while those on the FakeDocker fixture start real processes.
 */
#include "nimbrelctl-agent/fleet/vitals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fakes/files.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/env_var.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::fleet {
namespace {

// Used where a test works on real folders, mostly temporary ones. SystemVitals takes its file
// access as an argument, so made-up files can stand in for it.
const core::io::StdFileSystem kRealFiles;

namespace fs = std::filesystem;
using nimbrel::testing::EnvVar;
using protocol::Metric;
using protocol::NodeVitals;
using nimbrel::testing::exited;
using nimbrel::testing::FakeClock;
using nimbrel::testing::ScriptedRunner;
using nimbrel::testing::TempDir;

// Used memory is total less available: (16384 - 4096) / 16384 = 0.75. The total in bytes is 16384
// * 1024 = 16777216.
const std::string kMeminfo = "MemTotal:       16384 kB\nMemAvailable:    4096 kB\n";
// The scripted answers list their values in the order of these seven fields. The text is compared
// with the commands that ran, so a change to the query has to be made here too.
const std::string kGpuQuery =
    "nvidia-smi --query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,temperature.gpu,power.draw "
    "--format=csv,noheader";

// The second probe prints one line per managed container, holding only its recipe label. A
// container without that label gives a blank line, which the reader of this output has to skip.
TEST(VitalsArgv, AreTheDockerProbesExactly) {
  EXPECT_EQ(vitals::docker_probe_argv(), (std::vector<std::string>{"docker", "info", "--format", "{{.ServerVersion}}"}));
  EXPECT_EQ(vitals::running_probe_argv(),
            (std::vector<std::string>{"docker", "ps", "--filter", "label=io.nimbrelctl.managed=1", "--format",
                                      "{{.Label \"io.nimbrelctl.recipe\"}}"}));
}

// Memory comes from meminfo when the device tool gives [N/A] for it, and from the device
// otherwise: 20480 of 81920 MiB is 0.25, and 81920 MiB is 85899345920 bytes. A total of 0 is a
// valid reading, but a fraction of it is not. Fields that are [N/A] or absent from the line end up
// unsupported, and without a clock reading there is no healthy clock either.
TEST(SystemVitals, BuildsEachReadingFromItsSource) {
  TempDir tmp;
  const fs::path meminfo = tmp.write("meminfo", kMeminfo);
  struct Case {
    const char* what;
    std::string gpu_at_start;
    std::string gpu_now;
    Result<core::io::ProcessOutput> docker;
    NodeVitals want;  // disk_free_bytes and uptime are checked apart
  } cases[] = {
      {"unified memory from meminfo", "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W",
       "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W", exited(0, "27.1.1\n"),
       NodeVitals{Metric::reading(5), Metric::reading(2405), 1500, Metric::reading(41), Metric::reading(12.34),
                  Metric::reading(0.75), Metric::reading(16777216), {}, true, 0}},
      {"device memory of 0 MiB: a total, but no fraction", "H100, 0 MiB, 0 MiB, [N/A], [N/A], [N/A], [N/A]",
       "H100, 0 MiB, 0 MiB, [N/A], [N/A], [N/A], [N/A]", exited(0, "27.1.1\n"),
       NodeVitals{{}, {}, std::nullopt, {}, {}, Metric::unsupported(), Metric::reading(0), {}, true, 0}},
      {"device memory fraction", "H100, 81920 MiB, 20480 MiB, 1 %, 1980 MHz, 50, 300 W",
       "H100, 81920 MiB, 20480 MiB, 1 %, 1980 MHz, 50, 300 W", exited(0, "27.1.1\n"),
       NodeVitals{Metric::reading(1), Metric::reading(1980), 1500, Metric::reading(50), Metric::reading(300),
                  Metric::reading(0.25), Metric::reading(85899345920.0), {}, true, 0}},
      {"docker info that prints a version but exits 1", "x, 1 MiB, 1 MiB", "x, 1 MiB, 1 MiB",
       exited(1, "27.1.1\n", "Cannot connect to the Docker daemon"),
       NodeVitals{{}, {}, std::nullopt, {}, {}, Metric::reading(1), Metric::reading(1048576), {}, false, 0}},
      {"docker missing", "x, 1 MiB, 1 MiB", "x, 1 MiB, 1 MiB", std::unexpected(Error("failed to run `docker`")),
       NodeVitals{{}, {}, std::nullopt, {}, {}, Metric::reading(1), Metric::reading(1048576), {}, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<ScriptedRunner>();
    // Answers are used in the order they were queued: this one goes to the query in the
    // constructor, the next to the one in vitals().
    runner->answer("nvidia-smi", exited(0, c.gpu_at_start + "\n"));
    runner->answer("nvidia-smi", exited(0, c.gpu_now + "\n"));
    runner->answer("docker info", c.docker);
    FakeClock clock;
    SystemVitals source(runner, tmp.path() / "cache" / "nimbrelctl", clock, kRealFiles, meminfo);
    NodeVitals got = source.vitals();
    EXPECT_TRUE(got.disk_free_bytes.supported());  // measured at the nearest existing folder
    // Free space depends on the host, so it is cleared to let the rest be compared as a whole.
    // Uptime needs no such step: the fake clock never moves, so it is 0.
    got.disk_free_bytes = {};
    EXPECT_EQ(got, c.want) << protocol::debug(got);
    // The caps come from one query at construction; each sample runs it
    // again, with docker started first to run beside it.
    EXPECT_EQ(runner->commands(), (std::vector<std::string>{kGpuQuery, "docker info --format {{.ServerVersion}}", kGpuQuery}));
  }
}

// A hello waits for a sample, so a sample must cost the slower of the two
// tools, not both: each is started once, and both before either is waited
// for.
TEST(SystemVitals, OneSampleStartsBothToolsBeforeWaitingForEither) {
  const std::string docker_info = "docker info --format {{.ServerVersion}}";
  auto runner = std::make_shared<ScriptedRunner>();
  // This one answer serves both the query at construction and the one in the sample.
  runner->answer("nvidia-smi", exited(0, "NVIDIA GB10, 1 MiB, 1 MiB, 5 %, 2405 MHz, 41, 12.34 W\n"));
  runner->answer("docker info", exited(0, "27.1.1\n"));
  FakeClock clock;
  SystemVitals source(runner, "/", clock, kRealFiles);
  runner->steps.clear();  // the caps' query at construction

  const NodeVitals v = source.vitals();
  EXPECT_EQ(v.accelerator_util, Metric::reading(5));
  EXPECT_TRUE(v.docker_ok);
  const auto& steps = runner->steps;
  for (const std::string& tool : {kGpuQuery, docker_info}) {
    SCOPED_TRACE(tool);
    // Exactly one start and one wait per tool: a second start would be wasted work, and a missing
    // wait would mean a result was never collected.
    EXPECT_EQ(std::ranges::count(steps, "start " + tool), 1);
    EXPECT_EQ(std::ranges::count(steps, "wait " + tool), 1);
  }
  // Counts the starts ahead of the first wait. Start, start, wait, wait gives 2; running the tools
  // one after the other, as start, wait, start, wait, gives 1 and fails.
  const auto first_wait = std::ranges::find_if(steps, [](const std::string& s) { return s.starts_with("wait "); });
  EXPECT_EQ(std::ranges::count_if(steps.begin(), first_wait, [](const std::string& s) { return s.starts_with("start "); }),
            2)
      << ::testing::PrintToString(steps);
}

// Either tool may fail while the other answers: the failure counts as it
// always has, and the other's reading is still used.
TEST(SystemVitals, AToolThatFailsLeavesTheOthersReading) {
  TempDir tmp;
  const fs::path meminfo = tmp.write("meminfo", kMeminfo);
  // Builds the result of a tool stopped at its time limit: an error of kind TimedOut rather than
  // an output with an exit code.
  const auto timed_out = [](const char* program) {
    return Result<core::io::ProcessOutput>(
        std::unexpected(Error(fmt::format("`{}` ran past its time limit of 10s and was stopped", program),
                              ErrorKind::TimedOut)));
  };
  struct Case {
    const char* what;
    Result<core::io::ProcessOutput> gpu;
    Result<core::io::ProcessOutput> docker;
    bool gpu_read;
    bool docker_ok;
  } cases[] = {
      {"the device tool exits non-zero", exited(9), exited(0, "27.1.1\n"), false, true},
      {"the device tool runs past its limit", timed_out("nvidia-smi"), exited(0, "27.1.1\n"), false, true},
      {"the device tool cannot start", std::unexpected(Error("failed to run `nvidia-smi`")), exited(0, "27.1.1\n"),
       false, true},
      {"docker exits non-zero", exited(0, "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W\n"), exited(1),
       true, false},
      {"docker runs past its limit", exited(0, "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W\n"),
       timed_out("docker"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<ScriptedRunner>();
    // Unified memory, read from meminfo whatever the device tool does now.
    runner->answer("nvidia-smi", exited(0, "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W\n"));
    // Only the sample's query fails. The one at construction succeeded, so the machine is still
    // known to have these readings.
    runner->answer("nvidia-smi", c.gpu);
    runner->answer("docker info", c.docker);
    FakeClock clock;
    SystemVitals source(runner, tmp.path(), clock, kRealFiles, meminfo);
    const NodeVitals v = source.vitals();
    EXPECT_EQ(v.docker_ok, c.docker_ok);
    // These four readings come from a single run of the device tool, so they are all present or
    // all unsupported together.
    for (const auto& [metric, value] : {std::pair{v.accelerator_util, 5.0}, std::pair{v.sm_clock_mhz, 2405.0},
                                        std::pair{v.temperature_c, 41.0}, std::pair{v.power_w, 12.34}}) {
      EXPECT_EQ(metric, c.gpu_read ? Metric::reading(value) : Metric::unsupported());
    }
    EXPECT_EQ(v.memory_used_frac, Metric::reading(0.75));
    EXPECT_EQ(v.sm_clock_healthy_mhz, 1500u);  // decided at start-up, not by this sample
  }
}

// 90'999 ms is 90.999 s and reads as 90: the part of a second is cut off, not rounded up. The five
// hours pass before construction, so the first uptime is 0.
TEST(SystemVitals, UptimeIsWholeSecondsSinceConstruction) {
  auto runner = std::make_shared<ScriptedRunner>();
  FakeClock clock;
  clock.advance(std::chrono::hours(5));  // time before the agent started does not count
  SystemVitals source(runner, "/", clock, kRealFiles);
  EXPECT_EQ(source.vitals().agent_uptime_s, 0u);
  clock.advance(std::chrono::milliseconds(90'999));
  EXPECT_EQ(source.vitals().agent_uptime_s, 90u);
}

// The second answer is a good one, yet nothing of it is used, because start-up found no device
// tool. The meminfo file does not step in for the memory readings either, although it could be
// read.
TEST(SystemVitals, AToolMissingAtStartUpLeavesEveryDeviceReadingUnsupported) {
  TempDir tmp;
  auto runner = std::make_shared<ScriptedRunner>();
  runner->answer("nvidia-smi", std::unexpected(Error("failed to run `nvidia-smi`")));
  runner->answer("nvidia-smi", exited(0, "NVIDIA GB10, 1 MiB, 1 MiB, 5 %, 2405 MHz, 41, 12.34 W\n"));
  FakeClock clock;
  SystemVitals source(runner, tmp.path(), clock, kRealFiles, tmp.write("meminfo", kMeminfo));
  const NodeVitals v = source.vitals();
  for (const Metric& m : {v.accelerator_util, v.sm_clock_mhz, v.temperature_c, v.power_w, v.memory_used_frac,
                          v.memory_total_bytes}) {
    EXPECT_EQ(m, Metric::unsupported());
  }
  EXPECT_EQ(v.sm_clock_healthy_mhz, std::nullopt);
  EXPECT_TRUE(v.docker_ok);  // the scripted docker exits 0
}

// Memory and disk come through the files the vitals were given: a machine
// with unified memory and a full disk, made up without touching the host.
TEST(SystemVitals, MemoryAndDiskComeFromTheFilesGiven) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->answer("nvidia-smi", exited(0, "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W\n"));
  nimbrel::testing::FakeFiles files;
  // 1024 kB is 1048576 bytes, and (1024 - 256) / 1024 gives the 0.75 used.
  files.texts["/made-up/meminfo"] = "MemTotal: 1024 kB\nMemAvailable: 256 kB\n";
  files.free = 4096;
  FakeClock clock;
  SystemVitals source(runner, "/nowhere", clock, files, "/made-up/meminfo", DockerProbe::Never);
  const NodeVitals v = source.vitals();
  EXPECT_EQ(v.memory_total_bytes, Metric::reading(1048576.0));
  EXPECT_EQ(v.memory_used_frac, Metric::reading(0.75));
  EXPECT_EQ(v.disk_free_bytes, Metric::reading(4096.0));
}

// The state folder is a subfolder of the cache folder. When the cache folder cannot be found, the
// error is not passed on and the root is measured instead.
TEST(SystemVitals, DiskPathIsTheCacheFolderOrTheRoot) {
  EXPECT_EQ(disk_path(fs::path("/home/u/.cache")), fs::path("/home/u/.cache/nimbrelctl"));
  EXPECT_EQ(disk_path(fail("HOME is not set, so there is nowhere to keep this node's state")), fs::path("/"));
}

// The real runner with the fake docker first on PATH, answering from files.
class FakeDocker : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to come before this path,
  // and each string before the EnvVar that takes its c_str().
  fs::path answers = tmp.path() / "docker";
  // The fakes' folder goes in front of the existing PATH, so a lookup of docker finds the fake
  // first while other programs are still found.
  std::string path = (nimbrel::testing::source_dir() / "tests/fakes").string() + ":" + std::getenv("PATH");
  EnvVar path_var{"PATH", path.c_str()};
  EnvVar answers_var{"NIMBREL_FAKE_DOCKER", answers.c_str()};
  EnvVar gpu_var{"NIMBREL_FAKE_GPU", nullptr};
  EnvVar log_var{"NIMBREL_FAKE_LOG", nullptr};
  std::shared_ptr<core::io::StdProcessRunner> runner = std::make_shared<core::io::StdProcessRunner>();

  void SetUp() override { fs::create_directories(answers); }
  // For the subcommand info this writes docker/info.stdout and docker/info.status. Both are
  // overwritten on each call, so a test can change the answer between two runs and nothing is left
  // over from the case before.
  void docker_answers(const std::string& sub, const std::string& out, int status) {
    tmp.write("docker/" + sub + ".stdout", out);
    tmp.write("docker/" + sub + ".status", std::to_string(status));
  }
};

// The printed version is the same both times, so only the exit status decides. The same source
// changes its answer, which shows that docker is asked again for each sample.
TEST_F(FakeDocker, DockerOkOnlyWhenInfoExitsZero) {
  FakeClock clock;
  SystemVitals source(runner, tmp.path(), clock, kRealFiles);
  docker_answers("info", "27.1.1\n", 1);
  EXPECT_FALSE(source.vitals().docker_ok);
  docker_answers("info", "27.1.1\n", 0);
  EXPECT_TRUE(source.vitals().docker_ok);
}

// Lines are trimmed before they are judged, so "  qwen3-32b \r" becomes "qwen3-32b" and a line of
// blanks counts as empty. With two recipes listed, the first one wins. Output of a listing that
// exits non-zero is ignored, even if it names a recipe.
TEST_F(FakeDocker, RunningIsTheFirstNonEmptyRecipeLabel) {
  struct Case {
    const char* what;
    std::string out;
    int status;
    std::optional<std::string> recipe;
  } cases[] = {
      {"two containers without the label first", "\n\nllama-3.1-8b\nqwen3-32b\n", 0, "llama-3.1-8b"},
      {"blank lines and a carriage return", "  \r\n\t\n  qwen3-32b \r\n", 0, "qwen3-32b"},
      {"nothing running", "", 0, std::nullopt},
      {"only unlabelled containers", "\n\n", 0, std::nullopt},
      {"a failed listing", "llama-3.1-8b\n", 1, std::nullopt},
  };
  // One source serves all the cases, so an answer remembered from an earlier case would make a
  // later one fail.
  DockerRunning source(runner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    docker_answers("ps", c.out, c.status);
    EXPECT_EQ(source.running(), c.recipe);
  }
}

// A docker that cannot start gives the same answer as nothing running; the caller sees no error.
// The recorded command proves that the listing was really tried.
TEST(DockerRunning, NoneWhenDockerCannotStart) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->answer("docker ps", std::unexpected(Error("failed to run `docker`")));
  EXPECT_EQ(DockerRunning(runner).running(), std::nullopt);
  EXPECT_EQ(runner->ran.at(0).argv, vitals::running_probe_argv());
}

}  // namespace
}  // namespace nimbrel::agent::fleet
