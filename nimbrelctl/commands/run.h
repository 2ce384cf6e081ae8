#pragma once
// `nimbrelctl run`: one recipe on this machine as a docker container, alone
// or as this machine's rank of a multi-node launch; with --print only the
// docker command is shown.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/docker/command.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/hfcache.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// How long the launch waits before it looks whether its container still
// runs.
inline constexpr std::chrono::seconds kStartCheckDelay{3};

// The docker command of a launch on this machine, with the launch
// environment every launch uses (rootless-v1, NVIDIA devices, NCCL over
// RoCE). A refusal carries the translator's own text.
Result<core::docker::DockerCommand> launch_command(const core::Recipe& recipe, const core::ScalarMap& overrides,
                                                   const core::HostSnapshot& host,
                                                   const std::optional<core::docker::Placement>& placement);

// The line shown to a person: the one-line form, or with `portable` the form
// with the home directory written as $HOME. Secrets stay redacted in both.
std::string shown_command(const core::docker::DockerCommand& command, const core::HostSnapshot& host, bool portable);

// The warning for `free` bytes on the file system at `path` (nothing when
// unmeasured or at least 25 GiB).
std::optional<std::string> low_disk_warning(std::optional<std::uint64_t> free, std::string_view path);
std::optional<std::string> warn_low_disk(const core::io::FileSystem& files, const std::filesystem::path& path);

// The caution for two adjacent engine arguments ("--flag", number) on this
// accelerator, if the setting is risky there.
std::optional<std::string> normalize_flag_arg(std::string_view flag, std::string_view value,
                                              std::string_view accelerator);
std::vector<std::string> accelerator_cautions(const core::io::ProcessRunner& runner,
                                              const std::vector<std::string>& engine_args);

// Why the offline launch cannot find the model, if it cannot.
std::optional<std::string> offline_cache_problem(core::CacheState state, std::string_view typed,
                                                 std::string_view model, std::string_view cache_root);

// After waiting `delay` on `clock`, whether a container of the recipe still
// runs; the text explains a container that exited at load. `kept` says the
// launch ran without --rm, so its logs are still there to read.
std::optional<std::string> find_running_copy(const core::io::ProcessRunner& runner, const core::io::Clock& clock,
                                             std::string_view recipe, std::string_view container,
                                             std::chrono::seconds delay, bool kept);

// The port text the engine serves on: what follows the first "--port", else
// the engine's own default, "8888".
std::string serving_port(const std::vector<std::string>& engine_args);

Status run_recipe(const core::Context& ctx, const RunArgs& args);

}  // namespace nimbrel::cli
