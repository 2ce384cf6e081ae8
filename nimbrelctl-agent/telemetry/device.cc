#include "nimbrelctl-agent/telemetry/device.h"

#include "nimbrelctl-agent/telemetry/nvidia.h"

namespace nimbrel::agent::telemetry {

std::optional<std::string> accelerator_name(const core::io::ProcessRunner& runner) {
  const auto out = runner.run(nvidia::query_argv());
  if (!out || out->code != 0) return std::nullopt;
  auto row = nvidia::parse(nvidia::first_line(out->stdout));
  if (!row.name || row.name->empty()) return std::nullopt;
  return std::move(row.name);
}

}  // namespace nimbrel::agent::telemetry
