/*
 * Builds the Linux plan: a unit file's text and the systemctl commands that load, start, check and
 * disable it. The command line passes word by word through systemd_quote, so that systemd splits
 * ExecStart= back into the same arguments. The first word that cannot be written ends the build
 * with an error. The unit's restart delay and the timing of the check belong together.
 */
#include "nimbrelctl/service/plan/systemd.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace nimbrel::cli::service {
namespace {

const std::string kUnitName = fmt::format("{}.service", kServiceName);

}  // namespace

Result<std::string> systemd_quote(std::string_view word, SystemdWord position) {
  // An empty word must be written as "" or it would vanish from the command line.
  bool needs_quotes = word.empty();
  const auto* s = reinterpret_cast<const uint8_t*>(word.data());
  int32_t length = static_cast<int32_t>(word.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_charType(c) == U_CONTROL_CHAR)
      return fail(fmt::format(
          "{:?} cannot be written into a systemd unit: it holds the control character U+{:04X}.\n"
          "Use a path without control characters and run `nimbrelctl agent install` again.",
          word, static_cast<uint32_t>(c)), ErrorKind::InvalidInput);
    // A single quote opens a quoted span in systemd's word splitting, so a
    // bare word holding one is refused as unbalanced.
    if (c == '"' || c == '\\' || c == '\'' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
      needs_quotes = true;
  }
  std::string out;
  if (needs_quotes) out += '"';
  // Going byte by byte is enough here, as the characters that need a prefix are ASCII and never
  // occur inside a longer UTF-8 sequence. The argument `a b$5%` becomes `"a b$$5%%"`; as the
  // executable it becomes `"a b$5%%"`.
  for (char c : word) {
    if (needs_quotes && (c == '\\' || c == '"')) out += '\\';
    else if (c == '%') out += '%';
    else if (c == '$' && position == SystemdWord::Argument) out += '$';
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

Argv systemctl_user(std::initializer_list<std::string_view> words) {
  Argv argv{"systemctl", "--user"};
  for (auto w : words) argv.emplace_back(w);
  return argv;
}

Result<ServicePlan> systemd_plan(const ServiceOptions& options, const std::filesystem::path& home) {
  std::string start_line;
  const Argv argv = agent_run_argv(options);
  for (size_t i = 0; i < argv.size(); ++i) {
    auto word = systemd_quote(argv[i], i == 0 ? SystemdWord::Executable : SystemdWord::Argument);
    if (!word) return fail(std::move(word.error()).context("writing the agent's command line into its unit"));
    if (i > 0) start_line += ' ';
    start_line += *word;
  }

  std::string text;
  text += "# Written by `nimbrelctl agent install`. Edits here are NOT kept:\n";
  text += "# reinstalling overwrites this file. Put local changes in a drop-in\n";
  text += fmt::format("# under {}.service.d/ instead.\n", kServiceName);
  text += "[Unit]\n";
  text += "Description=Nimbrel agent — the local control plane the website talks to\n";
  text += "Documentation=https://nimbrelctl.io/docs/agent\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += fmt::format("ExecStart={}\n", start_line);
  // Restarts follow a failure after 5 seconds; a clean exit leaves the agent stopped.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "MemoryMax=256M\n";
  text += "# The agent re-adopts containers it already started, so a restart does\n";
  text += "# not orphan a running model.\n";
  // With `mixed`, a stop sends SIGTERM to the main process only, and SIGKILL later to whatever
  // remains in the unit's control group.
  text += "KillMode=mixed\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=default.target\n";

  ServicePlan plan;
  plan.unit_path = home / ".config/systemd/user" / kUnitName;
  plan.unit_text = std::move(text);
  // The reload comes first so that systemd sees the new text. `enable --now` leaves an already
  // running agent alone, so the final restart is what makes a reinstall take effect.
  plan.install = {systemctl_user({"daemon-reload"}), systemctl_user({"enable", "--now", kUnitName}),
                  systemctl_user({"restart", kUnitName})};
  // Looks after 2 and again after 3 seconds. An agent that dies at 0.5 seconds is still waiting
  // out its 5 second restart delay at both looks, and one that dies at 2.5 seconds is caught by
  // the second.
  plan.check = {"sh", "-c",
                fmt::format("sleep 2; systemctl --user is-active --quiet {0} || exit 1; sleep 1; "
                            "systemctl --user is-active --quiet {0}",
                            kUnitName)};
  // Lingering keeps the user's manager running without a login session. The agent works without
  // it, so a refusal becomes a note and not an error.
  plan.after = {{"loginctl", "enable-linger"}};
  // The reload after removal is done by remove_plan, once the file is deleted.
  plan.remove = {systemctl_user({"disable", "--now", kUnitName})};
  plan.platform = ServicePlatform::Linux;
  return plan;
}

}  // namespace nimbrel::cli::service
