#pragma once
#include <string_view>

// The build passes the project's version (CMakeLists.txt, `project(... VERSION)`)
// so that it is written in one place only.
#ifndef NIMBREL_VERSION
#error "NIMBREL_VERSION must be defined by the build"
#endif

namespace nimbrel {
// The program's version: printed by --version and sent to the website as the
// agent version.
inline constexpr std::string_view kVersion = NIMBREL_VERSION;
}  // namespace nimbrel
