#pragma once
// Carrying a service plan out: write the definition, run the plan's commands
// with the failure rule of each list, and say whether the agent runs; and
// taking an installed plan away again. Every side effect goes through the
// FileSystem and ProcessRunner the caller hands in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/service/plan/plan.h"

namespace nimbrel::cli::service {

struct InstallReport {
  std::filesystem::path unit_path;
  std::vector<std::string> notes;  // one per `after` command that failed, in order
  bool running = false;            // whether the check said the agent runs
  ServicePlatform platform = ServicePlatform::Linux;
};

// Builds this platform's plan and carries it out.
Result<InstallReport> apply_service_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                         const ServiceOptions& options, const std::filesystem::path& home,
                                         std::uint32_t uid);

// Carries out a built plan: writes the definition, runs `prepare` (results
// ignored), `install` (the first failure ends it), `after` (failures become
// notes) and `check` (once; an empty check counts as running).
Result<InstallReport> carry_out_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                     const ServicePlan& plan);

// Runs this platform's removal commands (results ignored), removes the
// definition file (already gone is fine) and, for systemd, reloads the user
// manager. Gives the definition's path.
Result<std::filesystem::path> remove_service_plan(const core::io::FileSystem& fs,
                                                  const core::io::ProcessRunner& runner,
                                                  const std::filesystem::path& home, std::uint32_t uid);
Result<std::filesystem::path> remove_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                          const ServicePlan& plan);

// The definition file's path when it exists, else nothing; an error when
// whether it exists cannot be told.
Result<std::optional<std::filesystem::path>> installed_unit_path(const core::io::FileSystem& fs,
                                                                 const std::filesystem::path& home,
                                                                 std::uint32_t uid);

// This platform's plan for options that do not matter: removal and the
// installed question use only its paths and commands. Fails only for a home
// directory that the definition cannot hold.
Result<ServicePlan> host_service_plan(const std::filesystem::path& home, std::uint32_t uid);

// The user id owning `path` (following links). When its metadata cannot be
// read, the id of the user running this process, so that a plan never
// targets another account (root) by accident.
std::uint32_t owner_uid(const std::filesystem::path& path);

// The first line of `err` that is not blank, trimmed; else the same of
// `out`; else "no output".
std::string first_output_line(std::string_view err, std::string_view out);

// A command as shown in messages: its words joined by single spaces.
std::string command_text(const Argv& argv);

}  // namespace nimbrel::cli::service
