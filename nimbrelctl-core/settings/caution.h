#pragma once
// Warnings for setting values that are risky on a kind of machine, shown
// before a launch rather than refused: the user may know better.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::core::settings {

// A warning for `value` of setting `key` on the accelerator described by
// `accelerator`, or nothing. Today one combination is known: a memory
// fraction above 0.88 on GB10 (Grace Blackwell) machines, whose unified
// memory leaves nothing to fall back on.
std::optional<std::string> caution(std::string_view key, std::string_view accelerator, double value);

}  // namespace nimbrel::core::settings
