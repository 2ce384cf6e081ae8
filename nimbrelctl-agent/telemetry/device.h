#pragma once
// What this machine's accelerator is and what it can report, asked of the
// device tool through the process runner. Which readings the device supplies
// is decided once, when the agent starts; later samples report only those.
// Nothing here returns an error: a reading that cannot be had is absent.
// Every call waits for a child process: run it where blocking is allowed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "nimbrelctl-agent/telemetry/meminfo.h"
#include "nimbrelctl-core/io/process.h"

namespace nimbrel::agent::telemetry {

// The first GPU's model name, trimmed ("NVIDIA GB10"). Nothing when the tool
// cannot run, exits non-zero, or names nothing.
std::optional<std::string> accelerator_name(const core::io::ProcessRunner& runner);

// What the device could report when the agent started; never revised while
// it runs, so a tool that starts working later is not believed until the
// agent restarts.
struct DeviceCaps {
  std::optional<std::uint32_t> healthy_sm_clock_mhz;  // 1500 when the SM clock was readable
  bool utilization = false;
  bool sm_clock = false;
  bool temperature = false;
  bool power = false;
  bool gpu_memory = false;  // the device reported its own total memory
  // The meminfo file existed; only looked for when the device tool ran, so
  // a machine without the tool reports no memory at all.
  bool meminfo = false;
  bool operator==(const DeviceCaps&) const = default;
};

// One sample of the device; absent where the caps say the device cannot
// tell, or where this sample could not read it.
struct DeviceSample {
  std::optional<double> accelerator_util;  // percent
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_used_bytes;
  bool operator==(const DeviceSample&) const = default;
};

inline constexpr std::uint32_t kHealthySmClockMhz = 1500;

// Runs the GPU query once and reads the caps off its first line.
DeviceCaps probe(const core::io::ProcessRunner& runner, const core::io::FileSystem& files,
                 const std::filesystem::path& meminfo = meminfo::kPath);

// Runs the GPU query afresh; memory comes from the device when it reported
// its own at start-up, else from the meminfo file when that was there.
DeviceSample sample_device(const core::io::ProcessRunner& runner, const core::io::FileSystem& files,
                           const DeviceCaps& caps, const std::filesystem::path& meminfo = meminfo::kPath);

// The line `agent run` prints once at start-up:
// "telemetry: gpu=true clock=true memory=unified".
std::string capabilities_line(const DeviceCaps& caps);

}  // namespace nimbrel::agent::telemetry
