#include "nimbrelctl-agent/telemetry/device.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/telemetry/nvidia.h"

namespace nimbrel::agent::telemetry {
namespace {

// A driver that hangs must not hold a worker of the agent for ever; a
// healthy nvidia-smi answers in well under a second.
const core::io::RunLimits kQueryLimits{.time_limit = std::chrono::seconds(10)};

// The first line of a successful GPU query; nothing when the tool could not
// start or exited with anything but 0 (a driver that does not answer).
std::optional<nvidia::GpuRow> query(const core::io::ProcessRunner& runner) {
  const auto out = runner.run_bounded(nvidia::argv(), kQueryLimits);
  if (!out || out->code != 0) return std::nullopt;
  return nvidia::parse(nvidia::first_line(out->stdout));
}

template <typename T>
std::optional<T> only_if(bool supported, const std::optional<T>& value) {
  return supported ? value : std::nullopt;
}

}  // namespace

std::optional<std::string> accelerator_name(const core::io::ProcessRunner& runner) {
  auto row = query(runner);
  if (!row || !row->name || row->name->empty()) return std::nullopt;
  return std::move(row->name);
}

DeviceCaps probe(const core::io::ProcessRunner& runner, const core::io::FileSystem& files,
                 const std::filesystem::path& meminfo) {
  const auto row = query(runner);
  if (!row) return {};
  DeviceCaps caps;
  caps.utilization = row->utilization.has_value();
  caps.sm_clock = row->sm_clock_mhz.has_value();
  caps.temperature = row->temperature_c.has_value();
  caps.power = row->power_w.has_value();
  caps.gpu_memory = row->memory_total_bytes.has_value();
  if (caps.sm_clock) caps.healthy_sm_clock_mhz = kHealthySmClockMhz;
  caps.meminfo = meminfo::available(files, meminfo);
  return caps;
}

DeviceSample sample_device(const core::io::ProcessRunner& runner, const core::io::FileSystem& files,
                           const DeviceCaps& caps, const std::filesystem::path& meminfo) {
  const nvidia::GpuRow row = query(runner).value_or(nvidia::GpuRow{});
  DeviceSample s;
  s.accelerator_util = only_if(caps.utilization, row.utilization);
  s.sm_clock_mhz = only_if(caps.sm_clock, row.sm_clock_mhz);
  s.temperature_c = only_if(caps.temperature, row.temperature_c);
  s.power_w = only_if(caps.power, row.power_w);
  if (caps.gpu_memory) {
    s.memory_total_bytes = row.memory_total_bytes;
    s.memory_used_bytes = row.memory_used_bytes;
  } else if (caps.meminfo) {
    const auto mem = meminfo::read(files, meminfo);
    s.memory_total_bytes = mem.total_bytes;
    s.memory_used_bytes = mem.used_bytes;
  }
  return s;
}

std::string capabilities_line(const DeviceCaps& caps) {
  return fmt::format("telemetry: gpu={} clock={} memory={}", caps.utilization, caps.sm_clock,
                     caps.meminfo ? "unified" : "none");
}

}  // namespace nimbrel::agent::telemetry
