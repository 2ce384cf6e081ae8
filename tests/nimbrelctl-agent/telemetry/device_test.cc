#include "nimbrelctl-agent/telemetry/device.h"

#include <gtest/gtest.h>

#include "nimbrelctl-agent/telemetry/nvidia.h"
#include "tests/fakes/scripted_runner.h"

namespace nimbrel::agent::telemetry {
namespace {

using testing::exited;
using testing::ScriptedRunner;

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

  const auto mem = nvidia::parse("H100, 81920 MiB, 1024 MiB");
  EXPECT_EQ(mem.memory_total_bytes, 85899345920u);
  EXPECT_EQ(mem.memory_used_bytes, 1073741824u);
  EXPECT_EQ(mem.power_w, std::nullopt);  // fewer fields than seven
}

TEST(NvidiaParse, UnavailableAndUnreadableFieldsAreAbsent) {
  for (std::string_view f : {" [Not Supported] ", "N/A", " [insufficient permissions]", "", "  ", "[Unknown Error]"}) {
    EXPECT_TRUE(nvidia::unavailable(f)) << f;
  }
  EXPECT_FALSE(nvidia::unavailable("ERR!"));
  const auto row = nvidia::parse("x, ERR!, -3 MiB, abc, -5 MHz, 1e400, nan");
  EXPECT_EQ(row.memory_total_bytes, std::nullopt);  // does not parse
  EXPECT_EQ(row.memory_used_bytes, 0u);             // negative saturates at 0
  EXPECT_EQ(row.utilization, std::nullopt);
  EXPECT_EQ(row.sm_clock_mhz, 0u);
  EXPECT_EQ(nvidia::parse("x,,,,99999999999 MHz").sm_clock_mhz, 4294967295u);
}

TEST(NvidiaParse, FirstLineDropsOneLineEnding) {
  EXPECT_EQ(nvidia::first_line("GB10, 1\r\nH100, 2\n"), "GB10, 1");
  EXPECT_EQ(nvidia::first_line("only"), "only");
  EXPECT_EQ(nvidia::first_line(""), "");
}

TEST(AcceleratorName, TheFirstGpusTrimmedNameOrNothing) {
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
    ASSERT_EQ(runner.ran.size(), 1u);
    EXPECT_EQ(runner.ran[0].argv, nvidia::query_argv());
    EXPECT_EQ(runner.ran[0].argv.back(), "--format=csv,noheader");
  }
}

}  // namespace
}  // namespace nimbrel::agent::telemetry
