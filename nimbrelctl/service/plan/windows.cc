/*
 * Builds the Windows plan: a Task Scheduler definition in XML and the PowerShell commands that
 * register, start, check and remove the task. An argument passes through two layers, first quoted
 * for the Windows command line and then escaped for XML. Paths inside the scripts are quoted for
 * PowerShell instead. The XML file is read when the task is registered, so a change to it counts
 * only after registering again.
 */
#include "nimbrelctl/service/plan/windows.h"

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

#include "nimbrelctl/service/plan/launchd.h"

namespace nimbrel::cli::service {
namespace {

// Puts a backslash between parts only where none is there yet: "C:\" and "AppData" give
// "C:\AppData". An empty base gets no leading separator. Working on strings gives the same path on
// whatever platform the plan is built.
std::string windows_join(std::string base, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += part;
  }
  return base;
}

std::string agent_dir(const std::filesystem::path& home) {
  return windows_join(core::io::display(home), {"AppData", "Local", "nimbrelctl"});
}

// The scripts below hold PowerShell braces of their own, so the task name is
// put in by hand rather than through a format string.
std::string task_script(std::string_view before, std::string_view after = "") {
  // The pieces are arguments here, so their braces are copied as they are. "Start-ScheduledTask
  // -TaskName " becomes `Start-ScheduledTask -TaskName 'nimbrelctl-agent'`.
  return fmt::format("{}'{}'{}", before, kServiceName, after);
}

}  // namespace

std::filesystem::path windows_log_path(const std::filesystem::path& home) {
  return windows_join(agent_dir(home), {"nimbrelctl-agent.log"});
}

std::string windows_quote(std::string_view arg) {
  // Backslashes alone need no quotes, so C:\logs stays bare. An empty argument does need them, or
  // it would be lost.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The backslashes already copied only escape anything when a quote
      // follows them: double them, and escape the quote itself.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  // Trailing backslashes would escape the closing quote, so they are doubled: `C:\a b\` becomes
  // `"C:\a b\\"`.
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Inside single quotes PowerShell expands nothing, and a quote is written twice: `it's`
    // becomes `'it''s'`.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

Argv powershell_command(std::string script) {
  // Skipping the profile keeps a user's own startup script from changing the result, and a prompt
  // fails instead of waiting for an answer.
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

Result<ServicePlan> windows_plan(const ServiceOptions& options, const std::filesystem::path& home) {
  ServiceOptions task_options = options;
  // A task definition has no setting for redirecting output, so the agent is told to write its own
  // log. This replaces a log file given in the options.
  task_options.log_file = windows_log_path(home);
  const Argv argv = agent_run_argv(task_options);
  // The log path starts with `home` and is among these words, so the check covers the home
  // directory too.
  for (const auto& arg : argv) {
    if (auto ok = refuse_control_characters(arg, "a Task Scheduler task"); !ok)
      return fail(std::move(ok.error()).context("writing the agent's command line into its task"));
  }
  std::string arguments;
  // Word 0 is left out because the binary has its own Command element.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) arguments += ' ';
    arguments += windows_quote(argv[i]);
  }

  std::string text;
  // No encoding is declared because the registration script decodes the file itself and hands the
  // scheduler a string.
  text += "<?xml version=\"1.0\"?>\n";
  text += "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  text += "  <RegistrationInfo>\n";
  text +=
      "    <Description>Nimbrel agent — the local control plane the website talks to. Written by "
      "`nimbrelctl agent install`; reinstalling replaces it.</Description>\n";
  text += fmt::format("    <URI>\\{}</URI>\n", kServiceName);
  text += "  </RegistrationInfo>\n";
  text += "  <Triggers>\n";
  text += "    <LogonTrigger><Enabled>true</Enabled></LogonTrigger>\n";
  text += "  </Triggers>\n";
  text += "  <Principals>\n";
  text += "    <Principal id=\"Author\">\n";
  text += "      <LogonType>InteractiveToken</LogonType>\n";
  text += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  text += "    </Principal>\n";
  text += "  </Principals>\n";
  text += "  <Settings>\n";
  // A trigger that fires while the agent runs starts no second instance.
  text += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  text += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  text += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  text += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  text += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  text += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  text +=
      "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle>"
      "</IdleSettings>\n";
  text += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  text += "    <Enabled>true</Enabled>\n";
  text += "    <Hidden>true</Hidden>\n";
  text += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  text += "    <WakeToRun>false</WakeToRun>\n";
  // Zero means no time limit; by default the scheduler would end a long-running task.
  text += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  text += "    <Priority>7</Priority>\n";
  // After a failure the scheduler tries again one minute later, at most three times.
  text += "    <RestartOnFailure><Interval>PT1M</Interval><Count>3</Count></RestartOnFailure>\n";
  text += "  </Settings>\n";
  text += "  <Actions Context=\"Author\">\n";
  text += "    <Exec>\n";
  text += fmt::format("      <Command>{}</Command>\n", xml_escape(argv[0]));
  text += fmt::format("      <Arguments>{}</Arguments>\n", xml_escape(arguments));
  text += "    </Exec>\n";
  text += "  </Actions>\n";
  text += "</Task>\n";

  ServicePlan plan;
  plan.unit_path = windows_join(agent_dir(home), {fmt::format("{}.xml", kServiceName)});
  plan.unit_text = std::move(text);
  // An old instance must be stopped first: under IgnoreNew, the later start would be ignored while
  // it still runs.
  plan.prepare = {powershell_command(task_script("Stop-ScheduledTask -TaskName ", " -ErrorAction Stop"))};
  // -Force replaces a task already registered under this name, so installing again works. The
  // start must follow, as it finds the task by name.
  plan.install = {
      powershell_command(task_script(
          "Register-ScheduledTask -TaskName ",
          fmt::format("                  -Xml (Get-Content -Raw -Encoding UTF8 -LiteralPath {}) -Force | Out-Null",
                      powershell_quote(core::io::display(plan.unit_path))))),
      powershell_command(task_script("Start-ScheduledTask -TaskName ")),
  };
  // Polls every 250 milliseconds for up to 30 seconds. The task must be Running twice, one second
  // apart, so an agent that starts and exits at once does not pass. `$running` is a script block,
  // so each `&` asks for the state anew.
  plan.check = powershell_command(task_script(
      "$deadline = (Get-Date).AddSeconds(30); $running = { (Get-ScheduledTask -TaskName ",
      " -ErrorAction SilentlyContinue).State -eq 'Running' }; do { if (& $running) { Start-Sleep -Seconds 1; "
      "if (& $running) { exit 0 } }; Start-Sleep -Milliseconds 250 } while ((Get-Date) -lt $deadline); exit 1"));
  // The task is stopped while its name can still be looked up, then unregistered. -Confirm:$false
  // is needed because nobody can answer a prompt here.
  plan.remove = {
      powershell_command(task_script("Stop-ScheduledTask -TaskName ", " -ErrorAction SilentlyContinue")),
      powershell_command(task_script("Unregister-ScheduledTask -TaskName ", " -Confirm:$false")),
  };
  plan.platform = ServicePlatform::Windows;
  return plan;
}

}  // namespace nimbrel::cli::service
