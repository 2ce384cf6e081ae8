/*
 * Covers the path from one line of nvidia-smi output to a device reading. `parse` turns the line
 * into optional fields, `probe` records which of them can be had, and `sample_device` later
 * reports only those, taking memory from meminfo when the device gave none at the probe. The tests
 * go from the parser alone, through a scripted runner, to the real process runner with a fake tool
 * found through PATH. A reading that cannot be had is nullopt, not zero.
 */
#include "nimbrelctl-agent/telemetry/device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "nimbrelctl-agent/telemetry/nvidia.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/env_var.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::telemetry {
namespace {

const core::io::StdFileSystem kFiles;

namespace fs = std::filesystem;
using nimbrel::testing::EnvVar;
using testing::exited;
using testing::ScriptedRunner;
using testing::TempDir;

const std::string kQuery =
    "nvidia-smi --query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,temperature.gpu,power.draw";

TEST(NvidiaParse, ReadsEachFieldAndItsUnit) {
  const auto row = nvidia::parse("NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W");
  EXPECT_EQ(row.name, "NVIDIA GB10");
  EXPECT_EQ(row.memory_total_bytes, std::nullopt);
  EXPECT_EQ(row.memory_used_bytes, std::nullopt);
  EXPECT_EQ(row.utilization, 5.0);
  EXPECT_EQ(row.sm_clock_mhz, 2405u);
  EXPECT_EQ(row.temperature_c, 41.0);
  EXPECT_EQ(row.power_w, 12.34);

  // MiB becomes bytes: 81920 * 1048576 = 85899345920. The line ends after three fields, and the
  // missing ones count as absent.
  const auto mem = nvidia::parse("H100, 81920 MiB, 1024 MiB");
  EXPECT_EQ(mem.memory_total_bytes, 85899345920u);
  EXPECT_EQ(mem.memory_used_bytes, 1073741824u);
  EXPECT_EQ(mem.power_w, std::nullopt);  // fewer fields than seven
}

TEST(NvidiaParse, UnavailableAndUnreadableFieldsAreAbsent) {
  for (std::string_view f : {" [Not Supported] ", "N/A", " [insufficient permissions]", "", "  ", "[Unknown Error]"}) {
    EXPECT_TRUE(nvidia::unavailable(f)) << f;
  }
  // `ERR!` is not a known word for unavailable; it ends up absent only because it does not parse
  // as a number.
  EXPECT_FALSE(nvidia::unavailable("ERR!"));
  const auto row = nvidia::parse("x, ERR!, -3 MiB, abc, -5 MHz, 1e400, nan");
  EXPECT_EQ(row.memory_total_bytes, std::nullopt);  // does not parse
  EXPECT_EQ(row.memory_used_bytes, 0u);             // negative saturates at 0
  EXPECT_EQ(row.utilization, std::nullopt);
  EXPECT_EQ(row.sm_clock_mhz, 0u);
  // Four commas put the value in the fifth field, the clock, where a number too large is held at
  // the 32-bit maximum.
  EXPECT_EQ(nvidia::parse("x,,,,99999999999 MHz").sm_clock_mhz, 4294967295u);
  // strtod would read these; they are not decimal numbers.
  EXPECT_EQ(nvidia::parse("x,,,,,,0x10 W").power_w, std::nullopt);
  EXPECT_EQ(nvidia::parse("x,,,,,,nan(1) W").power_w, std::nullopt);
}

TEST(NvidiaParse, FirstLineDropsOneLineEnding) {
  EXPECT_EQ(nvidia::first_line("GB10, 1\r\nH100, 2\n"), "GB10, 1");
  EXPECT_EQ(nvidia::first_line("only"), "only");
  EXPECT_EQ(nvidia::first_line(""), "");
}

TEST(AcceleratorName, TheFirstGpusTrimmedNameOrNothing) {
  // A failing exit status discards the output even when it holds a good name, and a name of
  // `[N/A]` counts as none. Only the first line is looked at, so the second GPU does not count.
  struct Case {
    Result<core::io::ProcessOutput> answer;
    std::optional<std::string> name;
  } cases[] = {
      {exited(0, "  NVIDIA GB10 , [N/A]\nNVIDIA H100, 80\n"), "NVIDIA GB10"},
      {exited(0, "\n"), std::nullopt},
      {exited(0, "[N/A], 1\n"), std::nullopt},
      {exited(9, "NVIDIA GB10, 1\n"), std::nullopt},
      {std::unexpected(Error("failed to run `nvidia-smi`")), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.answer(kQuery, c.answer);
    EXPECT_EQ(accelerator_name(runner), c.name);
    // One run even when it fails: there is no second try.
    ASSERT_EQ(runner.ran.size(), 1u);
    EXPECT_EQ(runner.ran[0].argv, nvidia::argv());
    EXPECT_EQ(runner.ran[0].argv.back(), "--format=csv,noheader");
  }
}

// `parse` goes by position, so the order of the fields here is part of the contract. `noheader`
// makes the first line a reading, and the units stay since the parser reads them.
TEST(NvidiaArgv, IsTheSevenFieldQueryWithUnitsKept) {
  EXPECT_EQ(nvidia::argv(), (std::vector<std::string>{
                                "nvidia-smi",
                                "--query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,"
                                "temperature.gpu,power.draw",
                                "--format=csv,noheader"}));
}

// In bytes: total 16384 * 1024 = 16777216, used (16384 - 4096) * 1024 = 12582912. Used is total
// minus available, so MemFree plays no part.
const std::string kMeminfo = "MemTotal:       16384 kB\nMemFree:         1024 kB\nMemAvailable:    4096 kB\n";

// The real process runner with the fake nvidia-smi first on PATH; what the
// fake prints is set per case through its environment.
class FakeNvidiaSmi : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path meminfo = tmp.write("meminfo", kMeminfo);
  fs::path no_meminfo = tmp.path() / "absent" / "meminfo";
  fs::path log = tmp.path() / "ran.log";
  // The members are initialised in this order, so `getenv` reads the old PATH before `path_var`
  // replaces it.
  std::string path = (testing::source_dir() / "tests/fakes").string() + ":" + std::getenv("PATH");
  EnvVar path_var{"PATH", path.c_str()};
  EnvVar log_var{"NIMBREL_FAKE_LOG", log.c_str()};
  EnvVar gpu_var{"NIMBREL_FAKE_GPU", nullptr};
  core::io::StdProcessRunner runner;

  std::size_t queries() {
    const std::string text = testing::read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(FakeNvidiaSmi, ReadsCapsSampleAndNameFromTheFirstLine) {
  const std::string gb10 = "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W";
  // No device memory, as both memory fields are `[N/A]`. 1500 is expected wherever the clock can
  // be read, and nullopt where it cannot.
  const DeviceCaps gb10_caps{.healthy_sm_clock_mhz = 1500,
                             .utilization = true,
                             .sm_clock = true,
                             .temperature = true,
                             .power = true,
                             .gpu_memory = false,
                             .meminfo = true};
  const DeviceSample gb10_sample{5.0, 2405u, 41.0, 12.34, 16777216u, 12582912u};
  // Device memory wins over meminfo when there is any, as in the H100 row: 1024 MiB gives
  // 1073741824 used. A clock of -5 MHz reads as 0 and still counts as present, while `ERR!` makes
  // its field absent in both caps and sample.
  struct Case {
    const char* what;
    std::string line;
    bool has_meminfo;
    DeviceCaps caps;
    DeviceSample sample;
    std::optional<std::string> name;
  } cases[] = {
      {"unified memory comes from meminfo", gb10, true, gb10_caps, gb10_sample, "NVIDIA GB10"},
      {"without meminfo there is no memory at all", gb10, false,
       [&] {
         DeviceCaps c = gb10_caps;
         c.meminfo = false;
         return c;
       }(),
       DeviceSample{5.0, 2405u, 41.0, 12.34, std::nullopt, std::nullopt}, "NVIDIA GB10"},
      {"device memory in MiB; a negative clock is 0", "H100 80GB, 81920 MiB, 1024 MiB, 0 %, -5 MHz, 30, 70.5 W", true,
       DeviceCaps{1500, true, true, true, true, true, true},
       DeviceSample{0.0, 0u, 30.0, 70.5, 85899345920u, 1073741824u}, "H100 80GB"},
      {"three fields only", "A100, 40960 MiB, 512 MiB", true,
       DeviceCaps{std::nullopt, false, false, false, false, true, true},
       DeviceSample{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 42949672960u, 536870912u}, "A100"},
      {"only the first of two GPUs", gb10 + "\nH100, 81920 MiB, 1024 MiB, 90 %, 1980 MHz, 70, 300 W", true, gb10_caps,
       gb10_sample, "NVIDIA GB10"},
      {"unavailable and unreadable fields",
       " GH200 , [Not Supported], ERR!, [not supported] , ERR!, N/A , [Insufficient Permissions]", true,
       DeviceCaps{std::nullopt, false, false, false, false, false, true},
       DeviceSample{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16777216u, 12582912u}, "GH200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar gpu("NIMBREL_FAKE_GPU", c.line.c_str());
    const fs::path& mi = c.has_meminfo ? meminfo : no_meminfo;
    // The sample depends on the caps, so the probe goes first. With the name that makes three runs
    // per row, 18 for the six rows.
    const DeviceCaps caps = probe(runner, kFiles, mi);
    EXPECT_EQ(caps, c.caps);
    EXPECT_EQ(sample_device(runner, kFiles, caps, mi), c.sample);
    EXPECT_EQ(accelerator_name(runner), c.name);
  }
  EXPECT_EQ(queries(), 3 * std::size(cases));  // one run of the tool per call
}

TEST_F(FakeNvidiaSmi, AToolThatFailedAtStartUpIsNotBelievedLater) {
  const DeviceCaps caps = probe(runner, kFiles, meminfo);
  EXPECT_EQ(caps, DeviceCaps{});  // meminfo is not even looked for
  EXPECT_EQ(capabilities_line(caps), "telemetry: gpu=false clock=false memory=none");

  EnvVar gpu("NIMBREL_FAKE_GPU", "NVIDIA GB10, 81920 MiB, 1024 MiB, 5 %, 2405 MHz, 41, 12.34 W");
  // The tool answers now, but the empty caps of the failed probe keep every reading out. The tool
  // is still run, hence two queries.
  EXPECT_EQ(sample_device(runner, kFiles, caps, meminfo), DeviceSample{});
  EXPECT_EQ(queries(), 2u);
}

TEST(SampleDevice, ReportsOnlyWhatTheProbeFound) {
  TempDir tmp;
  const fs::path meminfo = tmp.write("meminfo", kMeminfo);
  const DeviceSample from_meminfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16777216u, 12582912u};
  // `at_start` feeds the probe and `later` the sample. In the first row only the clock is present
  // in both: utilisation and power were missing at the probe, temperature is missing in the
  // sample. In the last row the probe found device memory, so a failed sample does not fall back
  // on meminfo.
  struct Case {
    const char* what;
    std::string at_start;
    Result<core::io::ProcessOutput> later;
    DeviceSample sample;
  } cases[] = {
      {"readings that appeared later stay absent", "GB10, [N/A], [N/A], [N/A], 2405 MHz, 41, [N/A]",
       exited(0, "GB10, 100 MiB, 50 MiB, 7 %, 1000 MHz, [N/A], 20 W\n"),
       DeviceSample{std::nullopt, 1000u, std::nullopt, std::nullopt, 16777216u, 12582912u}},
      {"a failed sample still reads meminfo", "GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W", exited(9),
       from_meminfo},
      {"a sample the tool cannot start still reads meminfo", "GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W",
       std::unexpected(Error("failed to run `nvidia-smi`")), from_meminfo},
      {"device memory is absent when the sample fails", "H100, 81920 MiB, 1024 MiB, 5 %, 2405 MHz, 41, 12.34 W",
       exited(1, "H100, 81920 MiB, 1024 MiB, 5 %, 2405 MHz, 41, 12.34 W\n"), DeviceSample{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    runner.answer("nvidia-smi", exited(0, c.at_start + "\n"));
    runner.answer("nvidia-smi", c.later);
    const DeviceCaps caps = probe(runner, kFiles, meminfo);
    EXPECT_EQ(sample_device(runner, kFiles, caps, meminfo), c.sample);
  }
}

// `gpu=` follows utilisation alone, so the second row says false although temperature and power
// are there. `memory=` follows meminfo: the same row has device memory and still says none.
TEST(CapabilitiesLine, NamesUtilisationClockAndMemory) {
  struct Case {
    DeviceCaps caps;
    std::string line;
  } cases[] = {
      {{1500, true, true, false, false, false, true}, "telemetry: gpu=true clock=true memory=unified"},
      {{1500, false, true, true, true, true, false}, "telemetry: gpu=false clock=true memory=none"},
      {{std::nullopt, true, false, true, true, true, true}, "telemetry: gpu=true clock=false memory=unified"},
  };
  for (const auto& c : cases) EXPECT_EQ(capabilities_line(c.caps), c.line);
}

}  // namespace
}  // namespace nimbrel::agent::telemetry
