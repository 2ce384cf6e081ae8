#pragma once
// `agent install` and `agent uninstall`: the agent as a per-user service of
// this machine, with the options given here written into its definition.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"
#include "nimbrelctl/service/apply.h"

namespace nimbrel::cli {

// The options the service starts the agent with. `state_dir` is the value
// of NIMBRELCTL_CONFIG_DIR when set: a blank one is refused (the service
// would fail on every start), a relative one is made absolute against `cwd`
// (the service runs elsewhere, and would find another identity there).
Result<service::ServiceOptions> install_options(const AgentInstallArgs& args, const std::filesystem::path& binary,
                                                const std::optional<std::string>& state_dir,
                                                const std::filesystem::path& cwd);

// What `agent install` prints once the plan is carried out. `reason` is the
// likely cause of an agent that does not run (several lines), if one was
// seen; `home` gives the Windows log's place.
std::string install_report_text(const service::InstallReport& report, const AgentInstallArgs& args,
                                const std::optional<std::string>& reason, const std::filesystem::path& home);

// Why an installed agent that does not run probably exits, found without
// writing anything: a state directory it cannot use, or its browser port
// already taken.
std::optional<std::string> not_running_reason(const core::Context& ctx, std::uint16_t port);

Status agent_install(const core::Context& ctx, const AgentInstallArgs& args);
Status agent_uninstall(const core::Context& ctx);

}  // namespace nimbrel::cli
