/*
 * Installs the agent as a per-user service and takes it away again. An install builds the host
 * platform's plan and passes it to carry_out_plan, which writes the definition before running the
 * commands that load it; removal runs in the opposite order. Nothing is remembered between calls:
 * removal and the installed question rebuild the plan and derive the definition's path from it, so
 * they must get the same home directory as the install did, and on macOS the same uid.
 */
#include "nimbrelctl/service/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli::service {

// Words are not quoted, so {"sh", "-c", "sleep 2"} reads `sh -c sleep 2`: good for a message, not
// for running again.
std::string command_text(const Argv& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

std::string first_output_line(std::string_view err, std::string_view out) {
  // The error stream comes first because it usually holds the reason; with a blank `err` and
  // "ok\n" in `out` the answer is "ok".
  for (std::string_view text : {err, out}) {
    const auto lines = core::io::non_blank_lines(text);
    if (!lines.empty()) return std::string(core::io::trim_white_space(lines.front()));
  }
  return "no output";
}

std::uint32_t owner_uid(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st.st_uid;
  return static_cast<std::uint32_t>(::getuid());
}

Result<ServicePlan> host_service_plan(const std::filesystem::path& home, std::uint32_t uid) {
  ServiceOptions placeholder;
  // The binary name only fills the command line in the definition's text, which neither removal
  // nor the installed question reads.
  placeholder.binary = "nimbrelctl";
  return build_service_plan(host_platform(), placeholder, home, uid);
}

Result<InstallReport> carry_out_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                     const ServicePlan& plan) {
  // A bare file name such as "agent.xml" stops here, before any file or process is touched.
  if (!plan.unit_path.has_parent_path()) return fail("the unit path has no directory");
  if (auto made = fs.create_dir_all(plan.unit_path.parent_path()); !made) return fail(std::move(made.error()));
  if (auto written = fs.write_atomic(plan.unit_path, plan.unit_text); !written)
    return fail(std::move(written.error()));

  // Getting rid of an older instance may well find none: nothing to check.
  for (const auto& argv : plan.prepare) (void)runner.run(argv);

  // The order matters, since later commands build on earlier ones. A failure returns at once and
  // leaves the definition in place, so installed_unit_path will still find it.
  for (const auto& argv : plan.install) {
    auto out = runner.run(argv);
    if (!out) return fail(std::move(out.error()));
    if (out->code != 0)
      return fail(fmt::format("`{}` failed: {}", command_text(argv), first_output_line(out->stderr, out->stdout)));
  }

  // `running` starts as true and is only overwritten when the plan has a check.
  InstallReport report{plan.unit_path, {}, true, plan.platform};
  for (const auto& argv : plan.after) {
    auto out = runner.run(argv);
    if (!out) report.notes.push_back(fmt::format("{}: {}", command_text(argv), out.error().message()));
    else if (out->code != 0)
      report.notes.push_back(
          fmt::format("{}: {}", command_text(argv), first_output_line(out->stderr, out->stdout)));
  }

  if (!plan.check.empty()) {
    auto out = runner.run(plan.check);
    // A check that could not be started counts as not running; it does not fail the install.
    report.running = out && out->code == 0;
  }
  return report;
}

Result<InstallReport> apply_service_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                         const ServiceOptions& options, const std::filesystem::path& home,
                                         std::uint32_t uid) {
  auto plan = build_service_plan(host_platform(), options, home, uid);
  if (!plan) return fail(std::move(plan.error()));
  return carry_out_plan(fs, runner, *plan);
}

Result<std::filesystem::path> remove_plan(const core::io::FileSystem& fs, const core::io::ProcessRunner& runner,
                                          const ServicePlan& plan) {
  // A service that is not loaded is as removed as one that was unloaded.
  for (const auto& argv : plan.remove) (void)runner.run(argv);
  // The removal commands have run by now, while the service manager could still find the
  // definition they refer to.
  if (auto removed = fs.remove_file(plan.unit_path); !removed) return fail(std::move(removed.error()));
  // This cannot sit in the plan's `remove` list: systemd has to reload after the file is gone, or
  // it would read the unit again.
  if (plan.platform == ServicePlatform::Linux) (void)runner.run({"systemctl", "--user", "daemon-reload"});
  return plan.unit_path;
}

Result<std::filesystem::path> remove_service_plan(const core::io::FileSystem& fs,
                                                  const core::io::ProcessRunner& runner,
                                                  const std::filesystem::path& home, std::uint32_t uid) {
  auto plan = host_service_plan(home, uid);
  if (!plan) return fail(std::move(plan.error()));
  return remove_plan(fs, runner, *plan);
}

Result<std::optional<std::filesystem::path>> installed_unit_path(const core::io::FileSystem& fs,
                                                                 const std::filesystem::path& home,
                                                                 std::uint32_t uid) {
  auto built = host_service_plan(home, uid);
  if (!built) return fail(std::move(built.error()));
  const ServicePlan& plan = *built;
  auto present = fs.exists(plan.unit_path);
  if (!present) return fail(std::move(present.error()));
  // Success with an empty optional, so that "not installed" stays distinct from a failed lookup.
  if (!*present) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(plan.unit_path);
}

}  // namespace nimbrel::cli::service
