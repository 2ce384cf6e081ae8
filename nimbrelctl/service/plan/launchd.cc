#include "nimbrelctl/service/plan/launchd.h"

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli::service {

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

ServicePlan launchd_plan(const ServiceOptions& options, const std::filesystem::path& home,
                         std::uint32_t uid) {
  const std::string label(kLaunchdLabel);
  const std::filesystem::path log = home / "Library/Logs" / fmt::format("{}.log", kServiceName);
  const std::string domain = fmt::format("gui/{}", uid);
  const std::string target = fmt::format("{}/{}", domain, label);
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
  for (const auto& arg : agent_run_argv(options)) text += plist_string(arg) + "\n";
  text += "  </array>\n";
  text += "  <key>RunAtLoad</key>\n";
  text += "  <true/>\n";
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
  plan.prepare = {{"launchctl", "bootout", target}};
  plan.install = {{"launchctl", "bootstrap", domain, core::io::display(plan.unit_path)}};
  plan.check = {"sh", "-c", fmt::format("sleep 2; launchctl print {}/{}", domain, label)};
  plan.remove = {{"launchctl", "bootout", target}};
  plan.platform = ServicePlatform::MacOs;
  return plan;
}

}  // namespace nimbrel::cli::service
