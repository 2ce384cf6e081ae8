// `agent install` and `agent uninstall` end to end: the built program runs
// with fake systemctl, loginctl and sh first on PATH (no user service
// manager here) and a home directory of its own.
#include "nimbrelctl/commands/agent_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

class AgentService : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path log = dir.path() / "commands.log";
  fs::path unit = home / ".config/systemd/user/nimbrelctl-agent.service";
  Env env;

  void SetUp() override {
    fs::create_directories(home);
    env = {{"HOME", home.string()},
           {"PATH", (testing::source_dir() / "tests/fakes/service").string() + ":" + std::getenv("PATH")},
           {"NIMBREL_FAKE_LOG", log.string()},
           {"NIMBRELCTL_CONFIG_DIR", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt}};
  }

  testing::Run nimbrelctl(std::vector<std::string> args, const Env& extra = {},
                          std::optional<fs::path> cwd = std::nullopt) {
    Env all = env;
    for (const auto& [k, v] : extra) all[k] = v;
    args.insert(args.begin(), testing::nimbrelctl_bin().string());
    return testing::run_program(args, all, cwd);
  }

  std::string commands() { return fs::exists(log) ? testing::read_file(log) : ""; }
};

constexpr std::string_view kInstallCommands =
    "systemctl --user daemon-reload\n"
    "systemctl --user enable --now nimbrelctl-agent.service\n"
    "systemctl --user restart nimbrelctl-agent.service\n"
    "loginctl enable-linger\n"
    "sh -c sleep 2; systemctl --user is-active --quiet nimbrelctl-agent.service || exit 1; sleep 1; "
    "systemctl --user is-active --quiet nimbrelctl-agent.service\n";

TEST_F(AgentService, InstallsStartsAndReports) {
  auto r = nimbrelctl({"agent", "install", "--port", "9000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("agent installed and started\n"
                               "  unit: {}\n"
                               "  port: 9000\n"
                               "\n"
                               "Pair your browser with: nimbrelctl agent token\n",
                               unit.string()));
  EXPECT_EQ(commands(), kInstallCommands);
  EXPECT_NE(testing::read_file(unit).find(
                fmt::format("\nExecStart={} agent run --port 9000\n", testing::nimbrelctl_bin().string())),
            std::string::npos);
}

TEST_F(AgentService, WritesTheOptionsIntoTheUnitAndShowsNotes) {
  auto r = nimbrelctl({"--config-dir", "state dir", "agent", "install", "--client", "--no-discovery", "--no-browser"},
                      {{"NIMBREL_FAKE_LOGINCTL_CODE", "1"},
                       {"NIMBREL_FAKE_LOGINCTL_STDERR", "\\nCould not enable linger: Access denied\\n"}},
                      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("agent installed and started\n"
                               "  unit: {}\n"
                               "  port: 34333\n"
                               "  mode: control only — it will not run a model here\n"
                               "  note: loginctl enable-linger: Could not enable linger: Access denied\n"
                               "        without lingering the agent stops when you log out. Run\n"
                               "        `sudo loginctl enable-linger $USER` to keep it up on a headless machine.\n"
                               "\n"
                               "Pair your browser with: nimbrelctl agent token\n",
                               unit.string()));
  // A relative state directory is written as the absolute one it meant here.
  EXPECT_NE(testing::read_file(unit).find(fmt::format("ExecStart={} --config-dir \"{}\" agent run --port 34333 "
                                                      "--client --no-discovery --no-browser\n",
                                                      testing::nimbrelctl_bin().string(),
                                                      (dir.path() / "state dir").string())),
            std::string::npos)
      << testing::read_file(unit);
}

TEST_F(AgentService, AFailingInstallCommandFailsTheCommand) {
  auto r = nimbrelctl({"agent", "install"}, {{"NIMBREL_FAKE_SYSTEMCTL_FAIL", "enable"},
                                             {"NIMBREL_FAKE_SYSTEMCTL_STDERR", "Failed to connect to bus: No medium found\\n"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: `systemctl --user enable --now nimbrelctl-agent.service` failed: Failed to connect to bus: No "
            "medium found\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(commands(), "systemctl --user daemon-reload\nsystemctl --user enable --now nimbrelctl-agent.service\n");
}

TEST_F(AgentService, ABlankStateDirectoryIsRefusedBeforeInstalling) {
  auto r = nimbrelctl({"agent", "install"}, {{"NIMBRELCTL_CONFIG_DIR", "  "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: NIMBRELCTL_CONFIG_DIR is set but blank")) << r.err;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(commands(), "");
}

// An agent that the check finds not running is reported with the likeliest
// reason, and the install still succeeds.
TEST_F(AgentService, ExplainsAnAgentThatDoesNotRun) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  fs::path not_a_dir = dir.write("state-file", "");

  const std::string see_log = "  See the log with:\n    journalctl --user -u nimbrelctl-agent -n 50\n";
  const std::string head =
      "agent installed, but it is NOT running\n"
      "  the unit is enabled and the supervisor accepted it, so this is\n"
      "  the agent exiting at startup.\n";
  struct Case {
    std::string port;
    Env extra;
    std::string reason;
  } cases[] = {
      {std::to_string(taken),
       {},
       fmt::format("  Something is already listening on {}, so the agent cannot bind it.\n"
                   "               The usual cause is an agent started by hand in another terminal.\n"
                   "               Stop it, or install on a different port with `--port`.\n",
                   taken)},
      {"1",
       {{"NIMBRELCTL_CONFIG_DIR", not_a_dir.string()}},
       fmt::format("  The reason is this node's config directory:\n  {} exists but is not a directory\n",
                   not_a_dir.string())},
      {"1", {}, "  This installer could not see why from here — the log can:\n"},
  };
  for (auto& c : cases) {
    c.extra["NIMBREL_FAKE_CHECK_CODE"] = "1";
    auto r = nimbrelctl({"agent", "install", "--port", c.port}, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + c.reason + see_log +
                         fmt::format("  unit: {}\n  port: {}\n\nPair your browser with: nimbrelctl agent token\n",
                                     unit.string(), c.port));
  }
  ::close(listener);
}

TEST_F(AgentService, RefusesABadJoinValueBeforeInstalling) {
  auto r = nimbrelctl({"agent", "install", "--join", "1234567@10.0.0.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: that is not a join code: it is 7 digits, and this needs exactly 8\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(commands(), "");
}

TEST_F(AgentService, InstallsThenSaysJoiningIsNotAvailable) {
  auto r = nimbrelctl({"agent", "install", "--join", "12345678@10.0.0.9", "--grant-control"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("agent installed and started\n")) << r.out;
  EXPECT_EQ(r.out.find("Pair your browser"), std::string::npos);
  EXPECT_NE(r.err.find("joining a fleet is not available in this build"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(commands(), kInstallCommands);
}

TEST_F(AgentService, UninstallRemovesTheUnitAndSucceedsTwice) {
  ASSERT_EQ(nimbrelctl({"agent", "install"}).status, 0);
  fs::remove(log);
  for (int round = 0; round < 2; ++round) {
    auto r = nimbrelctl({"agent", "uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("agent service removed ({})\n"
                                 "the binary and your pairings are untouched; `nimbrelctl agent run` still works\n",
                                 unit.string()));
    EXPECT_FALSE(fs::exists(unit));
  }
  EXPECT_EQ(commands(),
            "systemctl --user disable --now nimbrelctl-agent.service\nsystemctl --user daemon-reload\n"
            "systemctl --user disable --now nimbrelctl-agent.service\nsystemctl --user daemon-reload\n");
}

TEST(InstallOptions, FillsTheServiceOptionsFromTheArguments) {
  AgentInstallArgs args;
  args.port = 8080;
  args.no_browser = true;
  auto o = install_options(args, "/usr/bin/nimbrelctl", std::nullopt, "/work");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->binary, "/usr/bin/nimbrelctl");
  EXPECT_EQ(o->config_dir, std::nullopt);
  EXPECT_EQ(o->log_file, std::nullopt);
  EXPECT_EQ(o->port, 8080);
  EXPECT_FALSE(o->client);
  EXPECT_TRUE(o->discovery);
  EXPECT_FALSE(o->browser);
  EXPECT_EQ(install_options(args, "/b", "/srv/state", "/work")->config_dir, fs::path("/srv/state"));
  EXPECT_EQ(install_options(args, "/b", "rel/state", "/work")->config_dir, fs::path("/work/rel/state"));
  EXPECT_FALSE(install_options(args, "/b", "", "/work").has_value());
  EXPECT_FALSE(install_options(args, "/b", " \t", "/work").has_value());
}

}  // namespace
}  // namespace nimbrel::cli
