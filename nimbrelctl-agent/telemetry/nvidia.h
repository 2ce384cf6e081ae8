#pragma once
// Reading the accelerator through NVIDIA's command-line tool. Only the first
// line of its answer is ever parsed, so on a machine with several GPUs the
// first one listed stands for the device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::agent::telemetry::nvidia {

// nvidia-smi --query-gpu=<seven fields> --format=csv,noheader. No option
// strips units, so a value may carry its unit after a space.
std::vector<std::string> argv();

// One parsed line of the query's output; absent means the tool gave no value.
struct GpuRow {
  std::optional<std::string> name;  // trimmed
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<double> utilization;  // percent
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  bool operator==(const GpuRow&) const = default;
};

// The text up to the first line feed, without its carriage return.
std::string_view first_line(std::string_view output);

// Whether a field says the tool has no value ("[N/A]", "[Not Supported]",
// an empty field and the like).
bool unavailable(std::string_view field);

// Never fails: a field that is missing, unavailable or not a number is absent.
GpuRow parse(std::string_view line);

}  // namespace nimbrel::agent::telemetry::nvidia
