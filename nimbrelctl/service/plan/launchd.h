#pragma once
// The macOS plan: a LaunchAgent property list in ~/Library/LaunchAgents,
// loaded into the user's gui/<uid> launchd domain.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrelctl/service/plan/plan.h"

namespace nimbrel::cli::service {

// The launchd label: the project's web domain reversed, then the service name.
inline constexpr std::string_view kLaunchdLabel = "io.nimbrelctl.nimbrelctl-agent";

// "&" to "&amp;", "<" to "&lt;", ">" to "&gt;"; quotes stay as they are.
std::string xml_escape(std::string_view text);

// One property-list string element on its own line: four spaces, then
// <string>…</string> around the escaped text.
std::string plist_string(std::string_view text);

ServicePlan launchd_plan(const ServiceOptions& options, const std::filesystem::path& home,
                         std::uint32_t uid);

}  // namespace nimbrel::cli::service
