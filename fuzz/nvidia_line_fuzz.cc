// The GPU line comes from another program's output: parsing it must never
// crash, and what it gives must keep the parser's own promises.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-agent/telemetry/nvidia.h"

using namespace nimbrel::agent::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view line = nvidia::first_line(text);
  if (line.find('\n') != std::string_view::npos) std::abort();
  nvidia::GpuRow row = nvidia::parse(line);
  if (row.name) {
    if (row.name->empty() || row.name->find(',') != std::string::npos) std::abort();
    if (nvidia::unavailable(*row.name)) std::abort();
  }
  // A line with no comma can only name the device.
  if (line.find(',') == std::string_view::npos &&
      (row.memory_total_bytes || row.memory_used_bytes || row.utilization || row.sm_clock_mhz || row.temperature_c ||
       row.power_w)) {
    std::abort();
  }
  return 0;
}
