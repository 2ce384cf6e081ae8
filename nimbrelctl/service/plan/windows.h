#pragma once
// The Windows plan: a Task Scheduler task started at the user's logon,
// registered from an XML definition through PowerShell. Its paths are written
// in Windows form whatever system builds the plan.
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrelctl/service/plan/plan.h"

namespace nimbrel::cli::service {

// home\AppData\Local\nimbrelctl\nimbrelctl-agent.log: the task's agent
// always logs here, since a task has no output of its own to capture.
std::filesystem::path windows_log_path(const std::filesystem::path& home);

// One argument's form on the task's argument line, as the Microsoft C
// runtime splits it again.
std::string windows_quote(std::string_view arg);

// A single-quoted PowerShell literal.
std::string powershell_quote(std::string_view text);

// `powershell -NoProfile -NonInteractive -Command <script>`.
Argv powershell_command(std::string script);

// Fails when a path or argument cannot be written into the task's XML.
Result<ServicePlan> windows_plan(const ServiceOptions& options, const std::filesystem::path& home);

}  // namespace nimbrel::cli::service
