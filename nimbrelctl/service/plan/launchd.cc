/*
 * Builds the macOS plan as text and command lists. launchd_plan takes the shared command line,
 * refuses what a property list cannot hold, escapes the rest and puts it into the XML. The
 * launchctl commands then address the service through the user's domain and the label, so the
 * label in the text and the one in the commands must stay the same. The Windows plan uses the
 * escaping and the control character check too.
 */
#include "nimbrelctl/service/plan/launchd.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli::service {

// One pass over the input, so an entity just written is not escaped again: "R&D" gives "R&amp;D",
// and a literal "&lt;" gives "&amp;lt;". As quotes are kept, the result fits element text but not
// an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string plist_string(std::string_view text) {
  return fmt::format("    <string>{}</string>", xml_escape(text));
}

Status refuse_control_characters(std::string_view text, std::string_view definition) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Decodes a whole code point and moves `i` past it; looking at single bytes would mistake
    // parts of longer characters for controls. Ill-formed bytes give a negative `c` and are let
    // through.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_charType(c) == U_CONTROL_CHAR)
      return fail(fmt::format("{:?} cannot be written into {}: it holds the control character U+{:04X}.\n"
                              "Use a path without control characters and run `nimbrelctl agent install` again.",
                              text, definition, static_cast<uint32_t>(c)),
                  ErrorKind::InvalidInput);
  }
  return {};
}

Result<ServicePlan> launchd_plan(const ServiceOptions& options, const std::filesystem::path& home,
                                 std::uint32_t uid) {
  constexpr std::string_view kDefinition = "a launchd property list";
  const std::string label(kLaunchdLabel);
  const std::filesystem::path log = home / "Library/Logs" / fmt::format("{}.log", kServiceName);
  const std::string domain = fmt::format("gui/{}", uid);
  // For uid 501 the domain is gui/501 and the target is gui/501/io.nimbrelctl.nimbrelctl-agent.
  const std::string target = fmt::format("{}/{}", domain, label);
  const Argv argv = agent_run_argv(options);
  for (const auto& arg : argv) {
    if (auto ok = refuse_control_characters(arg, kDefinition); !ok)
      return fail(std::move(ok.error()).context("writing the agent's command line into its property list"));
  }
  // The log path is not part of the command line, so it needs its own check. It starts with
  // `home`, which also covers the definition's path.
  if (auto ok = refuse_control_characters(core::io::display(log), kDefinition); !ok)
    return fail(std::move(ok.error()).context("writing the agent's log path into its property list"));
  const std::string escaped_log = xml_escape(core::io::display(log));

  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "  <key>Label</key>\n";
  text += fmt::format("  <string>{}</string>\n", label);
  text += "  <key>ProgramArguments</key>\n";
  text += "  <array>\n";
  for (const auto& arg : argv) text += plist_string(arg) + "\n";
  text += "  </array>\n";
  text += "  <key>RunAtLoad</key>\n";
  text += "  <true/>\n";
  // With SuccessfulExit false, launchd starts the agent again after a failing exit and leaves it
  // down after exit status 0.
  text += "  <key>KeepAlive</key>\n";
  text += "  <dict><key>SuccessfulExit</key><false/></dict>\n";
  text += "  <key>StandardOutPath</key>\n";
  text += fmt::format("  <string>{}</string>\n", escaped_log);
  text += "  <key>StandardErrorPath</key>\n";
  text += fmt::format("  <string>{}</string>\n", escaped_log);
  text += "</dict>\n";
  text += "</plist>\n";

  ServicePlan plan;
  plan.unit_path = home / "Library/LaunchAgents" / fmt::format("{}.plist", label);
  plan.unit_text = std::move(text);
  // launchd refuses to bootstrap a label that is already loaded, so a reinstall has to unload the
  // old instance first.
  plan.prepare = {{"launchctl", "bootout", target}};
  plan.install = {{"launchctl", "bootstrap", domain, core::io::display(plan.unit_path)}};
  // The pause gives the agent time to start; the shell's exit status is that of `launchctl print`.
  plan.check = {"sh", "-c", fmt::format("sleep 2; launchctl print {}/{}", domain, label)};
  plan.remove = {{"launchctl", "bootout", target}};
  plan.platform = ServicePlatform::MacOs;
  return plan;
}

}  // namespace nimbrel::cli::service
