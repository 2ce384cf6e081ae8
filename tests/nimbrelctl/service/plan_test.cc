/*
 * Pins down what build_service_plan produces for Linux, macOS and Windows, as exact text and exact
 * argument vectors, without installing a service on the host. Options come from defaults() or
 * everything(), plan_for() turns them into a plan, and the tests compare its unit text and its
 * command lists with literals. The quoting and escaping helpers also get checks of their own.
 * Where a real reader is at hand, such as sh, systemd-analyze, plistlib or xmllint, the generated
 * text is fed to it too, so the literals are not the only judge.
 */
#include "nimbrelctl/service/plan/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "nimbrelctl/service/plan/launchd.h"
#include "nimbrelctl/service/plan/systemd.h"
#include "nimbrelctl/service/plan/windows.h"
#include "tests/support/testing.h"

namespace nimbrel::cli::service {
namespace {

namespace fs = std::filesystem;

// Sets just the binary and the port and leaves the rest as ServiceOptions initialises it, which
// adds no flag to the command line beyond --port 34333.
ServiceOptions defaults(fs::path binary = "/usr/bin/nimbrelctl") {
  ServiceOptions o;
  o.binary = std::move(binary);
  o.port = 34333;
  return o;
}

// Moves these fields off their defaults so that each one shows in the command line. discovery and
// browser are set to false because false is the value that writes a flag, --no-discovery and
// --no-browser.
ServiceOptions everything() {
  ServiceOptions o = defaults();
  o.config_dir = "/srv/state";
  o.log_file = "/var/log/agent.log";
  o.port = 9000;
  o.client = true;
  o.discovery = false;
  o.browser = false;
  return o;
}

// Builds a plan that is expected to succeed. gtest's ASSERT macros cannot be used in a function
// that returns a value, so a failure is recorded with EXPECT and an empty plan is returned; the
// caller then fails on its comparisons instead of reading a missing value.
ServicePlan plan_for(ServicePlatform platform, const ServiceOptions& o, fs::path home = "/home/ada",
                     std::uint32_t uid = 1000) {
  auto plan = build_service_plan(platform, o, home, uid);
  // gtest evaluates the streamed text only when the expectation fails, so error() is not called on
  // a plan that holds a value.
  EXPECT_TRUE(plan.has_value()) << plan.error().joined();
  return plan.value_or(ServicePlan{});
}

TEST(AgentRunArgv, WritesOnlyWhatTheOptionsAskForInItsFixedOrder) {
  EXPECT_EQ(agent_run_argv(defaults()),
            (Argv{"/usr/bin/nimbrelctl", "agent", "run", "--port", "34333"}));
  // --config-dir stands before the agent run subcommand and the other flags after it, so the order
  // here is part of what is tested.
  EXPECT_EQ(agent_run_argv(everything()),
            (Argv{"/usr/bin/nimbrelctl", "--config-dir", "/srv/state", "agent", "run", "--port", "9000",
                  "--client", "--no-discovery", "--no-browser", "--log-file", "/var/log/agent.log"}));
}

TEST(AgentRunArgv, ReplacesBytesThatAreNotUtf8) {
  auto argv = agent_run_argv(defaults(fs::path("/opt/\xff" "x/nimbrelctl")));
  // The byte 0xFF cannot occur in UTF-8; it comes out as EF BF BD, the encoding of U+FFFD, and the
  // bytes around it stay as they were.
  EXPECT_EQ(argv[0], "/opt/\xEF\xBF\xBDx/nimbrelctl");
}

TEST(ServicePlan, BuildingTwiceGivesIdenticalPlans) {
  // The plans are compared field by field, so a field added to ServicePlan goes unchecked until it
  // gets a line here.
  for (auto platform : {ServicePlatform::Linux, ServicePlatform::MacOs, ServicePlatform::Windows}) {
    ServicePlan a = plan_for(platform, everything());
    ServicePlan b = plan_for(platform, everything());
    EXPECT_EQ(a.unit_path, b.unit_path);
    EXPECT_EQ(a.unit_text, b.unit_text);
    EXPECT_EQ(a.prepare, b.prepare);
    EXPECT_EQ(a.install, b.install);
    EXPECT_EQ(a.check, b.check);
    EXPECT_EQ(a.after, b.after);
    EXPECT_EQ(a.remove, b.remove);
    EXPECT_EQ(a.platform, platform);
  }
}

// ---- systemd ----

TEST(SystemdPlan, WritesTheUnitAndItsCommands) {
  // The space in the binary's path makes ExecStart= quote that one word, while the plain config
  // directory stays bare.
  ServiceOptions o = defaults("/opt/my tools/nimbrelctl");
  o.config_dir = "/home/ada/state";
  ServicePlan plan = plan_for(ServicePlatform::Linux, o);
  EXPECT_EQ(plan.unit_path, "/home/ada/.config/systemd/user/nimbrelctl-agent.service");
  EXPECT_EQ(plan.unit_text,
            "# Written by `nimbrelctl agent install`. Edits here are NOT kept:\n"
            "# reinstalling overwrites this file. Put local changes in a drop-in\n"
            "# under nimbrelctl-agent.service.d/ instead.\n"
            "[Unit]\n"
            "Description=Nimbrel agent — the local control plane the website talks to\n"
            "Documentation=https://nimbrelctl.io/docs/agent\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/my tools/nimbrelctl\" --config-dir /home/ada/state agent run --port 34333\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "MemoryMax=256M\n"
            "# The agent re-adopts containers it already started, so a restart does\n"
            "# not orphan a running model.\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_TRUE(plan.prepare.empty());
  // Order matters: daemon-reload makes systemd read the newly written unit before it is enabled.
  // enable --now starts a stopped service but leaves a running one alone, so the restart is what
  // puts a reinstalled unit into effect.
  EXPECT_EQ(plan.install, (std::vector<Argv>{
                              {"systemctl", "--user", "daemon-reload"},
                              {"systemctl", "--user", "enable", "--now", "nimbrelctl-agent.service"},
                              {"systemctl", "--user", "restart", "nimbrelctl-agent.service"},
                          }));
  // Looks twice, a second apart, to catch an agent that starts and then dies. With RestartSec=5 a
  // crashed agent waits five seconds for its restart, so it is not active again by the second
  // look.
  EXPECT_EQ(plan.check, (Argv{"sh", "-c",
                              "sleep 2; systemctl --user is-active --quiet nimbrelctl-agent.service || exit 1; "
                              "sleep 1; systemctl --user is-active --quiet nimbrelctl-agent.service"}));
  // Given no user name, loginctl acts on the caller. Lingering keeps the user's service manager,
  // and so the agent, running without a login session.
  EXPECT_EQ(plan.after, (std::vector<Argv>{{"loginctl", "enable-linger"}}));
  EXPECT_EQ(plan.remove,
            (std::vector<Argv>{{"systemctl", "--user", "disable", "--now", "nimbrelctl-agent.service"}}));
}

// An empty word must become a pair of quotes or it would vanish from the command line. A backslash
// or either kind of quote forces quoting even without a space. For /srv/a b$% the space brings the
// quotes, $ becomes $$ and % becomes %%, giving "/srv/a b$$%%".
TEST(SystemdQuote, QuotesOnlyWhatSystemdWouldSplitOrUnescape) {
  struct Case {
    std::string in;
    // Decides what happens to a dollar sign: it is doubled in an argument, but kept single in the
    // executable, where systemd expands no variables. A percent sign is doubled in both.
    SystemdWord position;
    std::string out;
  } cases[] = {
      {"agent", SystemdWord::Argument, "agent"},
      {"34333", SystemdWord::Argument, "34333"},
      {"/usr/bin/nimbrelctl", SystemdWord::Executable, "/usr/bin/nimbrelctl"},
      {"/opt/my tools/x", SystemdWord::Executable, "\"/opt/my tools/x\""},
      {"", SystemdWord::Argument, "\"\""},
      {"C:\\state", SystemdWord::Argument, "\"C:\\\\state\""},
      {"say \"hi\"", SystemdWord::Argument, "\"say \\\"hi\\\"\""},
      {"/home/o'brien", SystemdWord::Argument, "\"/home/o'brien\""},
      {"a\u00a0b", SystemdWord::Argument, "\"a\u00a0b\""},
      // Specifiers and environment expansion would change the word.
      {"/srv/100%/x", SystemdWord::Argument, "/srv/100%%/x"},
      {"/srv/$HOME", SystemdWord::Argument, "/srv/$$HOME"},
      {"/srv/a b$%", SystemdWord::Argument, "\"/srv/a b$$%%\""},
      {"/opt/$x%y/bin", SystemdWord::Executable, "/opt/$x%%y/bin"},
  };
  for (const auto& c : cases) {
    auto got = systemd_quote(c.in, c.position);
    // Has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(SystemdQuote, RefusesControlCharacters) {
  // The NUL case passes its length, because a string built from the bare literal would end at the
  // NUL and be the harmless word "a". U+0085 takes two bytes in UTF-8, so refusing it while the
  // test above accepts U+00A0 takes a check on code points, not on single bytes.
  for (const std::string& word : std::vector<std::string>{"/srv/a\nb", "/srv/a\tb", std::string("a\0b", 3), "x\x7f", "x\u0085"}) {
    auto got = systemd_quote(word);
    ASSERT_FALSE(got.has_value()) << word;
    EXPECT_NE(got.error().message().find("cannot be written into a systemd unit"), std::string::npos);
  }
  ServiceOptions o = defaults();
  o.config_dir = "/srv/a\nb";
  auto plan = build_service_plan(ServicePlatform::Linux, o, "/home/ada", 1000);
  ASSERT_FALSE(plan.has_value());
  // The outer message says only what was being done; the character, here the line feed as U+000A,
  // is named by the cause, which joined() includes.
  EXPECT_EQ(plan.error().message(), "writing the agent's command line into its unit");
  EXPECT_NE(plan.error().joined().find("U+000A"), std::string::npos);
}

// XML holds no control characters either: a property list or task written
// with one is invalid, or starts the agent with other arguments.
TEST(XmlPlans, RefuseControlCharactersInArgumentsAndPaths) {
  // One bad character per case, placed in the config directory or in the home directory, to show
  // that both routes into the XML are checked.
  struct Case {
    ServicePlatform platform;
    std::string config_dir;
    std::string home;
    // Message of the outer error, which depends on where the character ends up. On macOS the home
    // directory feeds a log path entry of its own, while on Windows the log path is an argument,
    // so a bad home is reported there as a command line error.
    std::string context;
    // Exact message of the cause; when empty, only its kind is checked.
    std::string message;
  } cases[] = {
      {ServicePlatform::MacOs, "/srv/a\nb", "/Users/ada", "writing the agent's command line into its property list",
       "\"/srv/a\\nb\" cannot be written into a launchd property list: it holds the control character U+000A.\n"
       "Use a path without control characters and run `nimbrelctl agent install` again."},
      {ServicePlatform::MacOs, "/srv/a\x01", "/Users/ada", "writing the agent's command line into its property list",
       ""},
      {ServicePlatform::MacOs, "/srv/ok", "/Users/a\rb", "writing the agent's log path into its property list", ""},
      {ServicePlatform::MacOs, "/srv/\u0085", "/Users/ada", "writing the agent's command line into its property list",
       ""},
      {ServicePlatform::Windows, "C:\\a\tb", "C:\\Users\\ada", "writing the agent's command line into its task", ""},
      {ServicePlatform::Windows, "C:\\ok", "C:\\Users\\a\x1b", "writing the agent's command line into its task", ""},
  };
  for (const auto& c : cases) {
    ServiceOptions o = defaults();
    o.config_dir = c.config_dir;
    auto plan = build_service_plan(c.platform, o, c.home, 501);
    ASSERT_FALSE(plan.has_value()) << c.config_dir << " " << c.home;
    EXPECT_EQ(plan.error().message(), c.context);
    // The checks below dereference the cause, so a missing one must end the test first.
    ASSERT_NE(plan.error().cause(), nullptr);
    if (!c.message.empty()) {
      EXPECT_EQ(plan.error().cause()->message(), c.message);
    }
    EXPECT_EQ(plan.error().cause()->kind(), ErrorKind::InvalidInput);
  }
  // What XML carries, markup and quotes included, still builds.
  ServiceOptions fine = defaults("/Applications/A&B <x>/it's \"here\"");
  // Only success matters here; the escaped text itself is covered by XmlEscape and the tests that
  // read the XML back.
  for (auto platform : {ServicePlatform::MacOs, ServicePlatform::Windows})
    EXPECT_TRUE(build_service_plan(platform, fine, "/Users/ada", 501).has_value());
}

// The check script itself, run by the real shell against a systemctl that
// answers is-active from a list, with the waits taken out.
TEST(SystemdPlan, TheCheckWantsTheUnitActiveTwice) {
  testing::TempDir dir;
  dir.write("bin/sleep", "#!/bin/sh\nexit 0\n");
  // The fake systemctl takes the first line off the answers file, logs its own arguments and exits
  // with that line as its status. A call beyond the end of the list exits with 4, which no case
  // expects.
  dir.write("bin/systemctl",
            "#!/bin/sh\n"
            "n=$(cat \"$ANSWERS\" | head -n 1); sed -i 1d \"$ANSWERS\"\n"
            "echo \"$*\" >> \"$ANSWERS.log\"\n"
            "exit ${n:-4}\n");
  // The shell can run the scripts only with the execute bit set, and owner_all includes it.
  fs::permissions(dir.path() / "bin/sleep", fs::perms::owner_all);
  fs::permissions(dir.path() / "bin/systemctl", fs::perms::owner_all);
  Argv check = plan_for(ServicePlatform::Linux, defaults()).check;
  // Answer 3 on the first look makes the script stop with its own exit 1 after one call. Answers 0
  // then 3 reach the second look, whose status is that of the script, so 3 comes back after two
  // calls. Only 0 and 0 give success.
  struct Case {
    std::string answers;
    int status;
    int calls;
  } cases[] = {{"3\n", 1, 1}, {"0\n3\n", 3, 2}, {"0\n0\n", 0, 2}};
  for (const auto& c : cases) {
    // Written afresh for each case, since the fake systemctl uses the answers up. The log is
    // appended to, so the one from the case before has to go as well or its calls would be counted
    // again; removing a log that does not exist yet is no error.
    fs::path answers = dir.write("answers", c.answers);
    fs::remove(dir.path() / "answers.log");
    // The temporary bin directory leads PATH so that the fakes are found before the real sleep and
    // systemctl; the system directories still supply sh, cat, head and sed.
    auto r = testing::run_program(
        check, {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}, {"ANSWERS", answers.string()}});
    EXPECT_EQ(r.status, c.status) << c.answers << r.err;
    std::string log = testing::read_file(dir.path() / "answers.log");
    // The fake logs one line per call, so the newlines count the calls.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.calls) << log;
    EXPECT_TRUE(log.starts_with("--user is-active --quiet nimbrelctl-agent.service\n")) << log;
  }
}

// systemd itself is the judge of the unit: verify checks the syntax and that
// the executable it reads off ExecStart= exists, so a path with every awkward
// character must come back out of the quoting unchanged.
TEST(SystemdPlan, SystemdAcceptsTheUnitAndFindsTheExecutable) {
  // Goes through sh because command is a shell builtin, not a program that can be started
  // directly.
  auto analyze = testing::run_program({"sh", "-c", "command -v systemd-analyze"});
  if (analyze.status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  // Puts a space, a percent sign and a dollar sign into the executable's path, the word that is
  // quoted by the Executable rule.
  fs::path bin_dir = dir.path() / "my tools 100% $HOME";
  fs::create_directories(bin_dir);
  fs::path binary = bin_dir / "nimbrelctl";
  // verify wants an executable file at this path but does not run it, so a copy of any program
  // will do.
  fs::copy_file("/bin/true", binary);
  ServiceOptions o = everything();
  o.binary = binary;
  // The same for the Argument rule: both kinds of quote, a backslash, a variable and %h, which
  // systemd would otherwise replace with the home directory.
  o.config_dir = "/srv/o'brien \"x\" \\ $HOME %h";
  ServicePlan plan = plan_for(ServicePlatform::Linux, o, dir.path());
  // systemd tells the type of a unit by its suffix, so the file must keep the .service name.
  fs::path unit = dir.write("nimbrelctl-agent.service", plan.unit_text);
  auto r = testing::run_program({"systemd-analyze", "verify", unit.string()});
  if (r.err.find("Failed to initialize manager") != std::string::npos)
    GTEST_SKIP() << "systemd-analyze cannot run here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // verify may print a warning and still exit with 0, so its error output has to be empty too.
  EXPECT_EQ(r.err, "");

  // The oracle bites: the same unit with the executable moved away fails.
  fs::rename(binary, bin_dir / "gone");
  r = testing::run_program({"systemd-analyze", "verify", unit.string()});
  EXPECT_NE(r.status, 0);
  // The complaint must hold the plain path, without quotes or doubled signs, which shows that
  // systemd decoded the word back to the original.
  EXPECT_NE(r.err.find(binary.string()), std::string::npos) << r.err;
}

// ---- launchd ----

TEST(LaunchdPlan, WritesThePropertyListAndItsCommands) {
  ServicePlan plan = plan_for(ServicePlatform::MacOs, defaults("/Applications/A&B <x>/nimbrelctl"),
                              "/Users/ada", 501);
  EXPECT_EQ(plan.unit_path, "/Users/ada/Library/LaunchAgents/io.nimbrelctl.nimbrelctl-agent.plist");
  // Each argument has its own string element, so the space in the path needs no quoting and only &
  // and < and > are escaped. SuccessfulExit set to false has launchd restart the agent after a
  // failed exit but not after a clean one.
  EXPECT_EQ(plan.unit_text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>io.nimbrelctl.nimbrelctl-agent</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/A&amp;B &lt;x&gt;/nimbrelctl</string>\n"
            "    <string>agent</string>\n"
            "    <string>run</string>\n"
            "    <string>--port</string>\n"
            "    <string>34333</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <dict><key>SuccessfulExit</key><false/></dict>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/Users/ada/Library/Logs/nimbrelctl-agent.log</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/Users/ada/Library/Logs/nimbrelctl-agent.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  // bootout and print name the service as domain plus label, with the uid in the domain; bootstrap
  // takes the domain and the property list's path instead.
  const std::string target = "gui/501/io.nimbrelctl.nimbrelctl-agent";
  // launchd refuses to bootstrap a label that is already loaded, so an earlier agent has to be
  // booted out before the install command.
  EXPECT_EQ(plan.prepare, (std::vector<Argv>{{"launchctl", "bootout", target}}));
  EXPECT_EQ(plan.install,
            (std::vector<Argv>{{"launchctl", "bootstrap", "gui/501",
                                "/Users/ada/Library/LaunchAgents/io.nimbrelctl.nimbrelctl-agent.plist"}}));
  // The script ends with launchctl print, so its status is the result: non-zero when the label is
  // not loaded.
  EXPECT_EQ(plan.check, (Argv{"sh", "-c", "sleep 2; launchctl print " + target}));
  EXPECT_TRUE(plan.after.empty());
  EXPECT_EQ(plan.remove, (std::vector<Argv>{{"launchctl", "bootout", target}}));
}

TEST(XmlEscape, EscapesMarkupButNotQuotes) {
  // Quotes need escaping only inside attribute values, and these strings are written as element
  // text.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  // Input is taken as plain text, never as ready-made markup, so an ampersand is escaped even
  // where it seems to start an entity; a parser then gives back the original four characters.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(plist_string("my dir"), "    <string>my dir</string>");
}

// Python's plistlib reads back exactly the arguments that went in.
TEST(LaunchdPlan, PlistlibReadsBackTheArguments) {
  ServiceOptions o = everything();
  o.binary = "/Applications/A&B <x>/nimbrel ctl";
  o.config_dir = "/Users/ada/it's \"here\" & there";
  // The ampersand in the home directory checks that the log paths are escaped as well as the
  // arguments.
  ServicePlan plan = plan_for(ServicePlatform::MacOs, o, "/Users/a&b", 501);
  testing::TempDir dir;
  fs::path file = dir.write("agent.plist", plan.unit_text);
  // Printing the fields as one JSON line lets a single comparison cover their values, types and
  // order.
  auto r = testing::run_program(
      {"/usr/bin/python3", "-c",
       "import plistlib, sys, json\n"
       "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
       "print(json.dumps([d['Label'], d['ProgramArguments'], d['RunAtLoad'], d['KeepAlive'],"
       " d['StandardOutPath'], d['StandardErrorPath']]))\n",
       file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The log_file option stays an argument to the agent, while launchd's own output paths are built
  // from the home directory.
  EXPECT_EQ(r.out,
            "[\"io.nimbrelctl.nimbrelctl-agent\", [\"/Applications/A&B <x>/nimbrel ctl\", \"--config-dir\", "
            "\"/Users/ada/it's \\\"here\\\" & there\", \"agent\", \"run\", \"--port\", \"9000\", \"--client\", "
            "\"--no-discovery\", \"--no-browser\", \"--log-file\", \"/var/log/agent.log\"], true, "
            "{\"SuccessfulExit\": false}, \"/Users/a&b/Library/Logs/nimbrelctl-agent.log\", "
            "\"/Users/a&b/Library/Logs/nimbrelctl-agent.log\"]\n");
}

// ---- Windows ----

TEST(WindowsPlan, WritesTheTaskAndItsCommands) {
  // The command element holds the path alone, so its space needs no quotes; only the ampersand is
  // escaped.
  ServicePlan plan = plan_for(ServicePlatform::Windows, defaults("C:\\Program Files\\A&B\\nimbrelctl.exe"),
                              "C:\\Users\\ada");
  EXPECT_EQ(plan.unit_path.string(), "C:\\Users\\ada\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.xml");
  // Arguments is one string that the program splits itself, unlike the array in a property list.
  // --log-file appears although the options name no log. The time limit PT0S means none, so the
  // scheduler does not end a long-running agent.
  EXPECT_EQ(
      plan.unit_text,
      "<?xml version=\"1.0\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Nimbrel agent — the local control plane the website talks to. Written by "
      "`nimbrelctl agent install`; reinstalling replaces it.</Description>\n"
      "    <URI>\\nimbrelctl-agent</URI>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger><Enabled>true</Enabled></LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>true</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "    <RestartOnFailure><Interval>PT1M</Interval><Count>3</Count></RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Program Files\\A&amp;B\\nimbrelctl.exe</Command>\n"
      "      <Arguments>agent run --port 34333 --log-file "
      "C:\\Users\\ada\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.log</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n");
  // The script is the element at index 4, which a later test relies on when it reads
  // install[0][4].
  auto ps = [](std::string script) {
    return Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", std::move(script)};
  };
  // ErrorAction Stop makes a failed stop end the script with an error status, whereas the remove
  // command below silences the same failure and goes on to unregister.
  EXPECT_EQ(plan.prepare,
            (std::vector<Argv>{ps("Stop-ScheduledTask -TaskName 'nimbrelctl-agent' -ErrorAction Stop")}));
  // The task must be registered before it can be started. -Raw yields the file as one string,
  // which -Xml needs, instead of a list of lines, and -Force replaces a task of the same name. The
  // run of spaces before -Xml is part of the expected script.
  EXPECT_EQ(plan.install,
            (std::vector<Argv>{
                ps("Register-ScheduledTask -TaskName 'nimbrelctl-agent'                  -Xml (Get-Content -Raw "
                   "-Encoding UTF8 -LiteralPath 'C:\\Users\\ada\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.xml') "
                   "-Force | Out-Null"),
                ps("Start-ScheduledTask -TaskName 'nimbrelctl-agent'"),
            }));
  // Polls every 250 ms for up to 30 seconds and wants Running twice, one second apart. A task that
  // reaches Running after 3 seconds passes at about 4; one that stops between the two looks is
  // polled again until the deadline, then the script exits with 1.
  EXPECT_EQ(plan.check,
            ps("$deadline = (Get-Date).AddSeconds(30); $running = { (Get-ScheduledTask -TaskName "
               "'nimbrelctl-agent' -ErrorAction SilentlyContinue).State -eq 'Running' }; do { if (& $running) { "
               "Start-Sleep -Seconds 1; if (& $running) { exit 0 } }; Start-Sleep -Milliseconds 250 } while "
               "((Get-Date) -lt $deadline); exit 1"));
  EXPECT_TRUE(plan.after.empty());
  // Unregistering asks for confirmation by default, which a non-interactive shell cannot answer,
  // hence -Confirm:$false.
  EXPECT_EQ(plan.remove,
            (std::vector<Argv>{ps("Stop-ScheduledTask -TaskName 'nimbrelctl-agent' -ErrorAction SilentlyContinue"),
                               ps("Unregister-ScheduledTask -TaskName 'nimbrelctl-agent' -Confirm:$false")}));
}

TEST(WindowsQuote, QuotesTheWayTheCRuntimeSplits) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"agent", "agent"},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"a\nb", "a\nb"},
      {"", "\"\""},
      {"C:\\My Logs\\a.log", "\"C:\\My Logs\\a.log\""},
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote(c.in), c.out) << c.in;
}

TEST(WindowsPlan, AlwaysLogsToItsOwnFileAndQuotesPaths) {
  // Carries a log_file of /var/log/agent.log, which must not reach the task: the Windows plan uses
  // its own log path whatever the options say.
  ServiceOptions o = everything();
  o.binary = "C:\\bin\\nimbrelctl.exe";
  // The space forces quotes and the trailing backslash then stands right before the closing one,
  // so it must come out doubled.
  o.config_dir = "C:\\Users\\ada\\my state\\";
  ServicePlan plan = plan_for(ServicePlatform::Windows, o, "C:\\Users\\O'Neil Smith");
  EXPECT_EQ(windows_log_path("C:\\Users\\O'Neil Smith").string(),
            "C:\\Users\\O'Neil Smith\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.log");
  EXPECT_NE(plan.unit_text.find("      <Arguments>--config-dir \"C:\\Users\\ada\\my state\\\\\" agent run --port 9000 "
                                "--client --no-discovery --no-browser --log-file "
                                "\"C:\\Users\\O'Neil Smith\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.log\""
                                "</Arguments>\n"),
            std::string::npos)
      << plan.unit_text;
  EXPECT_EQ(plan.unit_text.find("/var/log/agent.log"), std::string::npos);
  // install[0] is the register command and element 4 its script. The path sits in a single-quoted
  // PowerShell string, where an apostrophe is written twice.
  EXPECT_NE(plan.install[0][4].find(
                "-LiteralPath 'C:\\Users\\O''Neil Smith\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.xml')"),
            std::string::npos);
  EXPECT_EQ(powershell_quote("it's"), "'it''s'");
}

// xmllint parses the task definition and gives back the command and
// arguments unescaped.
TEST(WindowsPlan, XmllintReadsTheTask) {
  auto tool = testing::run_program({"sh", "-c", "command -v xmllint"});
  if (tool.status != 0) GTEST_SKIP() << "xmllint is not installed";
  ServiceOptions o = defaults("C:\\A&B <x>\\nimbrelctl.exe");
  o.config_dir = "C:\\state & <more>";
  ServicePlan plan = plan_for(ServicePlatform::Windows, o, "C:\\Users\\ada");
  testing::TempDir dir;
  fs::path file = dir.write("task.xml", plan.unit_text);
  auto r = testing::run_program({"xmllint", "--noout", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Matches by local-name() because the task declares a default namespace, in which a plain
  // //Command finds nothing. xmllint ends its output with a newline, so the expected texts do too.
  auto text = [&](const std::string& element) {
    return testing::run_program({"xmllint", "--xpath",
                                 "string(//*[local-name()='" + element + "'])", file.string()})
        .out;
  };
  EXPECT_EQ(text("Command"), "C:\\A&B <x>\\nimbrelctl.exe\n");
  // The quotes around the config directory belong to the command line and survive parsing, while
  // the XML escapes are gone.
  EXPECT_EQ(text("Arguments"),
            "--config-dir \"C:\\state & <more>\" agent run --port 34333 --log-file "
            "C:\\Users\\ada\\AppData\\Local\\nimbrelctl\\nimbrelctl-agent.log\n");
}

}  // namespace
}  // namespace nimbrel::cli::service
