#pragma once
// A service plan: everything one platform's service manager needs to run the
// agent as a per-user service, as plain data. Building a plan touches neither
// files nor processes, and the same inputs always give the same bytes, so a
// plan can be shown, compared and tested before anything is carried out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli::service {

// One command: the program followed by its arguments, with no shell in
// between unless the program itself is `sh`.
using Argv = std::vector<std::string>;

// What the installed agent is started with.
struct ServiceOptions {
  std::filesystem::path binary;
  std::optional<std::filesystem::path> config_dir;  // passed on as --config-dir
  std::optional<std::filesystem::path> log_file;    // passed on as --log-file
  std::uint16_t port = 0;                           // the browser channel's port
  bool client = false;                              // control-only mode
  bool discovery = true;                            // false adds --no-discovery
  bool browser = true;                              // false adds --no-browser
};

enum class ServicePlatform {
  Linux,    // a systemd --user unit
  MacOs,    // a LaunchAgent
  Windows,  // a Task Scheduler task
};

// The platform this program was built for.
ServicePlatform host_platform();

struct ServicePlan {
  std::filesystem::path unit_path;  // the service definition file
  std::string unit_text;            // its whole text
  std::vector<Argv> prepare;        // run before installing; results ignored
  std::vector<Argv> install;        // must all succeed, in order
  Argv check;                       // exit status 0 means the agent runs; may be empty
  std::vector<Argv> after;          // failures become notes
  std::vector<Argv> remove;         // run on removal; results ignored
  ServicePlatform platform = ServicePlatform::Linux;
};

// The service's name: the systemd unit, the Windows task and the last part
// of the launchd label.
inline constexpr std::string_view kServiceName = "nimbrelctl-agent";

// The agent's command line as every plan writes it: the binary, then
// --config-dir DIR, `agent run --port N`, --client, --no-discovery,
// --no-browser and --log-file PATH, each only when the options ask for it.
Argv agent_run_argv(const ServiceOptions& options);

// The plan for `platform`. `uid` (the owner of `home`) names the launchd
// domain; the other platforms ignore it. Fails only when an option or path
// cannot be written into the platform's definition at all (a control
// character, which none of the three formats can carry).
Result<ServicePlan> build_service_plan(ServicePlatform platform, const ServiceOptions& options,
                                       const std::filesystem::path& home, std::uint32_t uid);

}  // namespace nimbrel::cli::service
