#pragma once
#include <string_view>

namespace nimbrel {
// The program's version: printed by --version and sent to the website as the
// agent version.
inline constexpr std::string_view kVersion = "0.4.0";
}  // namespace nimbrel
