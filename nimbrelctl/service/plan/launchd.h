#pragma once
// The macOS plan: a LaunchAgent property list in ~/Library/LaunchAgents,
// loaded into the user's gui/<uid> launchd domain.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/service/plan/plan.h"

namespace nimbrel::cli::service {

// The launchd label: the project's web domain reversed, then the service name.
inline constexpr std::string_view kLaunchdLabel = "io.nimbrelctl.nimbrelctl-agent";

// "&" to "&amp;", "<" to "&lt;", ">" to "&gt;"; quotes stay as they are.
std::string xml_escape(std::string_view text);

// One property-list string element on its own line: four spaces, then
// <string>…</string> around the escaped text.
std::string plist_string(std::string_view text);

// Refuses a text holding a control character: XML cannot carry most of them,
// and a reader changes the rest (a carriage return becomes a line feed), so
// the service would start with other arguments than the ones written.
// `definition` names the file in the message ("a launchd property list").
Status refuse_control_characters(std::string_view text, std::string_view definition);

// Fails when a path or argument cannot be written into the property list.
Result<ServicePlan> launchd_plan(const ServiceOptions& options, const std::filesystem::path& home,
                                 std::uint32_t uid);

}  // namespace nimbrel::cli::service
