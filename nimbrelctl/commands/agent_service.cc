/*
 * Sets up the agent as a per-user service, reports how that went, and takes the service away
 * again. Installing runs in a fixed order: the join value, binary path, home directory and options
 * are settled first, then the service plan is applied, then the result is printed, and last comes
 * the optional join. An earlier failure returns before the plan is touched. The text and option
 * builders take what they need as arguments and do no I/O, so the commands hold the side effects.
 */
#include "nimbrelctl/commands/agent_service.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl/commands/agent_join.h"
#include "nimbrelctl/service/plan/windows.h"

namespace nimbrel::cli {
namespace fs = std::filesystem;
using core::io::display;

Result<service::ServiceOptions> install_options(const AgentInstallArgs& args, const fs::path& binary,
                                                const std::optional<std::string>& state_dir, const fs::path& cwd) {
  service::ServiceOptions options;
  options.binary = binary;
  if (state_dir) {
    // Trimming serves this test alone; a value that passes is used as given, with any surrounding
    // spaces kept.
    if (core::io::trim_white_space(*state_dir).empty())
      return fail(
          "NIMBRELCTL_CONFIG_DIR is set but blank, so the installed agent would be started with an empty "
          "--config-dir and fail on every start.\n"
          "Unset it to use the default state directory, or point it (or --config-dir) at a directory.",
          ErrorKind::InvalidInput);
    fs::path dir = *state_dir;
    // Run from /home/ann, the value "fleet" becomes /home/ann/fleet, while /srv/fleet stays as it
    // is.
    options.config_dir = dir.is_absolute() ? dir : cwd / dir;
  }
  options.port = args.port;
  options.client = args.client;
  // The arguments say what to switch off and the options what is on, so both flags are inverted
  // here and on the next line.
  options.discovery = !args.no_discovery;
  options.browser = !args.no_browser;
  return options;
}

// Builds the text from its arguments alone. The unit, port and notes are listed whether or not the
// agent runs; the log hint appears just for one that does not.
std::string install_report_text(const service::InstallReport& report, const AgentInstallArgs& args,
                                const std::optional<std::string>& reason, const fs::path& home) {
  std::string out;
  if (report.running) {
    out += "agent installed and started\n";
  } else {
    out += "agent installed, but it is NOT running\n";
    out += "  the unit is enabled and the supervisor accepted it, so this is\n";
    out += "  the agent exiting at startup.\n";
    if (reason) {
      std::string_view rest = *reason;
      // Indents the reason line by line: "a\nb" gives two indented lines. At the last line find
      // returns npos, so substr takes the whole remainder and the loop must stop before
      // remove_prefix.
      while (true) {
        size_t nl = rest.find('\n');
        out += fmt::format("  {}\n", rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else {
      out += "  This installer could not see why from here — the log can:\n";
    }
    out += "  See the log with:\n";
    switch (report.platform) {
      case service::ServicePlatform::Linux:
        out += "    journalctl --user -u nimbrelctl-agent -n 50\n";
        break;
      case service::ServicePlatform::MacOs:
        out += "    tail -n 50 ~/Library/Logs/nimbrelctl-agent.log\n";
        break;
      case service::ServicePlatform::Windows:
        out += fmt::format("    Get-Content -Tail 50 '{}'\n", display(service::windows_log_path(home)));
        break;
    }
  }
  out += fmt::format("  unit: {}\n", display(report.unit_path));
  out += fmt::format("  port: {}\n", args.port);
  if (args.client) out += "  mode: control only — it will not run a model here\n";
  bool linger = false;
  for (const auto& note : report.notes) {
    out += fmt::format("  note: {}\n", note);
    // Once set by one note the flag stays set, so the advice is printed a single time after the
    // notes, however many of them mention lingering.
    linger = linger || note.find("enable-linger") != std::string::npos;
  }
  if (linger)
    out +=
        "        without lingering the agent stops when you log out. Run\n"
        "        `sudo loginctl enable-linger $USER` to keep it up on a headless machine.\n";
  return out;
}

// The directory is tried first and the first cause found wins, so a taken port goes unmentioned
// when both apply. If the state directory cannot be determined, the port is still tried.
std::optional<std::string> not_running_reason(const core::Context& ctx, std::uint16_t port) {
  if (auto dir = ctx.state_dir()) {
    // The result is inverted: one without a value is the problem, and its error carries the text
    // to show.
    if (auto problem = core::existing_dir_problem(*dir); !problem)
      return fmt::format("The reason is this node's config directory:\n{}", problem.error().message());
  }
  if (ctx.ports.answers("127.0.0.1", port, std::chrono::milliseconds(300)))
    return fmt::format(
        "Something is already listening on {}, so the agent cannot bind it.\n"
        "             The usual cause is an agent started by hand in another terminal.\n"
        "             Stop it, or install on a different port with `--port`.",
        port);
  return std::nullopt;
}

namespace {

Result<fs::path> own_binary_path() {
  std::error_code ec;
  // The kernel's link names the running executable whatever name or relative path the command was
  // started by.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "could not find this binary's own path"));
  return self;
}

// Keeps unset apart from blank: unset gives nullopt and the default directory, while a blank value
// is passed on for install_options to refuse.
std::optional<std::string> state_dir_variable(const core::Environment& env) {
  auto value = env.get("NIMBRELCTL_CONFIG_DIR");
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

Status agent_install(const core::Context& ctx, const AgentInstallArgs& args) {
  std::optional<JoinTarget> target;
  if (args.join) {
    // Parsed first, so a mistyped join value ends the command with no service installed.
    auto parsed = parse_join_target(*args.join);
    if (!parsed) return fail(std::move(parsed.error()));
    target = std::move(*parsed);
  }
  auto binary = own_binary_path();
  if (!binary) return fail(std::move(binary.error()));
  auto home = core::platform::home_dir(ctx.env);
  if (!home) return fail(std::move(home.error()));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  auto options = install_options(args, *binary, state_dir_variable(ctx.env), cwd);
  if (!options) return fail(std::move(options.error()));

  auto report = service::apply_service_plan(ctx.files, ctx.runner, *options, *home, service::owner_uid(*home));
  if (!report) return fail(std::move(report.error()));

  std::optional<std::string> reason;
  // Asked just when the agent is down: a running agent would itself answer on the port and be
  // mistaken for something blocking it.
  if (!report->running) reason = not_running_reason(ctx, args.port);
  std::fputs(install_report_text(*report, args, reason, *home).c_str(), ctx.out);

  // Without a join the command succeeds even if the agent is not running, which the report has
  // already said. With one, the status returned is the join's.
  if (!target) {
    std::fputs("\nPair your browser with: nimbrelctl agent token\n", ctx.out);
    return {};
  }
  // The service stays installed whatever the join does.
  return join_fleet(ctx, *target, args.grant_control);
}

Status agent_uninstall(const core::Context& ctx) {
  auto home = core::platform::home_dir(ctx.env);
  if (!home) return fail(std::move(home.error()));
  auto removed = service::remove_service_plan(ctx.files, ctx.runner, *home, service::owner_uid(*home));
  if (!removed) return fail(std::move(removed.error()));
  std::fputs(fmt::format("agent service removed ({})\n"
                         "the binary and your pairings are untouched; `nimbrelctl agent run` still works\n",
                         display(*removed))
                 .c_str(),
             ctx.out);
  return {};
}

}  // namespace nimbrel::cli
