/*
 * Holds what the three platform plans share: the choice of platform at compile time, the agent's
 * command line and the dispatch to the builder. Each builder calls agent_run_argv and then quotes
 * the words by its own format's rules.
 */
#include "nimbrelctl/service/plan/plan.h"

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl/service/plan/launchd.h"
#include "nimbrelctl/service/plan/systemd.h"
#include "nimbrelctl/service/plan/windows.h"

namespace nimbrel::cli::service {

ServicePlatform host_platform() {
#if defined(__APPLE__)
  return ServicePlatform::MacOs;
#elif defined(_WIN32)
  return ServicePlatform::Windows;
#else
  return ServicePlatform::Linux;
#endif
}

Argv agent_run_argv(const ServiceOptions& options) {
  // The words stay unquoted here. The binary must come first, since the systemd and Windows plans
  // treat word 0 differently from the arguments. Port 8000 without discovery gives `BINARY agent
  // run --port 8000 --no-discovery`.
  Argv argv{core::io::display(options.binary)};
  if (options.config_dir) {
    argv.push_back("--config-dir");
    argv.push_back(core::io::display(*options.config_dir));
  }
  argv.insert(argv.end(), {"agent", "run", "--port", fmt::format("{}", options.port)});
  if (options.client) argv.push_back("--client");
  if (!options.discovery) argv.push_back("--no-discovery");
  if (!options.browser) argv.push_back("--no-browser");
  if (options.log_file) {
    argv.push_back("--log-file");
    argv.push_back(core::io::display(*options.log_file));
  }
  return argv;
}

Result<ServicePlan> build_service_plan(ServicePlatform platform, const ServiceOptions& options,
                                       const std::filesystem::path& home, std::uint32_t uid) {
  switch (platform) {
    case ServicePlatform::MacOs:
      return launchd_plan(options, home, uid);
    case ServicePlatform::Windows:
      return windows_plan(options, home);
    case ServicePlatform::Linux:
      break;
  }
  // Linux leaves the switch to end here, so every path returns a plan.
  return systemd_plan(options, home);
}

}  // namespace nimbrel::cli::service
