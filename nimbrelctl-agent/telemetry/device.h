#pragma once
// What this machine's accelerator is, asked of the device tool through the
// process runner. A machine without the tool simply has no name.
#include <optional>
#include <string>

#include "nimbrelctl-core/io/process.h"

namespace nimbrel::agent::telemetry {

// The first GPU's model name, trimmed ("NVIDIA GB10"). Nothing when the tool
// cannot run, exits non-zero, or names nothing; never an error.
std::optional<std::string> accelerator_name(const core::io::ProcessRunner& runner);

}  // namespace nimbrel::agent::telemetry
