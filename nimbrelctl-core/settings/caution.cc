/*
 * Looks for the one known risky combination of setting, machine and value and words a warning for
 * it; everything else gives nothing.
 */
#include "nimbrelctl-core/settings/caution.h"

#include <fmt/format.h>

#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::core::settings {

std::optional<std::string> caution(std::string_view key, std::string_view accelerator, double value) {
  constexpr double kLimit = 0.88;
  if (key != "gpu_memory_utilization") return std::nullopt;
  std::string lower(accelerator);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Either name is enough, found anywhere in the lowered copy, so case and surrounding words don't
  // matter.
  if (lower.find("gb10") == std::string::npos && lower.find("grace blackwell") == std::string::npos)
    return std::nullopt;
  // The limit itself passes: 0.88 gives nothing and 0.89 warns.
  if (value <= kLimit) return std::nullopt;  // a NaN is not at most the limit, so it warns
  std::string limit = protocol::plain_decimal(kLimit);
  // Names the accelerator as it was given, not the lower-case copy used for matching.
  return fmt::format(
      "gpu_memory_utilization {} is above {} on {}. 0.90 has frozen a machine of this kind hard enough to need a "
      "power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run at {}; raise "
      "it only if you can reach the box to reset it.",
      protocol::plain_decimal(value), limit, accelerator, limit);
}

}  // namespace nimbrel::core::settings
