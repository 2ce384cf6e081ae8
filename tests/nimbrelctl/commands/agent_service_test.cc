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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "nimbrelctl-agent/daemon/join.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-core/environment.h"
#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using nimbrel::testing::real_files;

// Runs the built program as a child process and checks its exit status, its printed text, the unit
// file it writes and the ordered list of commands it issued. Each test gets a temporary home and
// an environment map, which nimbrelctl() merges with per-test overrides before launching;
// commands() then reads back what the fakes logged. The join tests add an Inviter, a TLS listener
// on its own thread in this process, which the child reaches over loopback. Both sides' pin stores
// are then read directly to see what the exchange left behind. The last test calls install_options
// without a child process.
class AgentService : public ::testing::Test {
 protected:
  // Must stay the first member: home, log and unit are built from it, and members are initialised
  // in declaration order.
  nimbrel::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path log = dir.path() / "commands.log";
  fs::path unit = home / ".config/systemd/user/nimbrelctl-agent.service";
  Env env;

  void SetUp() override {
    fs::create_directories(home);
    env = {{"HOME", home.string()},
           {"PATH", (nimbrel::testing::source_dir() / "tests/fakes/service").string() + ":" + std::getenv("PATH")},
           {"NIMBREL_FAKE_LOG", log.string()},
           {"NIMBRELCTL_CONFIG_DIR", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt}};
  }

  nimbrel::testing::Run nimbrelctl(std::vector<std::string> args, const Env& extra = {},
                          std::optional<fs::path> cwd = std::nullopt) {
    // Works on a copy, so an override lasts for one call and env stays the baseline. An override
    // replaces the value under the same key, which is how a test supplies NIMBRELCTL_CONFIG_DIR
    // over the nullopt set in SetUp.
    Env all = env;
    for (const auto& [k, v] : extra) all[k] = v;
    args.insert(args.begin(), nimbrel::testing::nimbrelctl_bin().string());
    return nimbrel::testing::run_program(args, all, cwd);
  }

  // With no log file no fake has been run yet, so that reads as an empty list instead of a failed
  // read. Tests that expect no commands at all rely on this.
  std::string commands() { return fs::exists(log) ? nimbrel::testing::read_file(log) : ""; }
};

// The order is part of what is checked. The reload lets systemd see the new unit before it is
// enabled, and the restart is needed because `enable --now` leaves an already running service on
// its old process. The final check looks twice, after 2 s and again 1 s later, so an agent that
// starts and then exits is noticed.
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
  // The line breaks at both ends make this match a whole line, so an extra option after the port
  // or another word before ExecStart would fail it.
  EXPECT_NE(nimbrel::testing::read_file(unit).find(
                fmt::format("\nExecStart={} agent run --port 9000\n", nimbrel::testing::nimbrelctl_bin().string())),
            std::string::npos);
}

TEST_F(AgentService, WritesTheOptionsIntoTheUnitAndShowsNotes) {
  // The directory is relative and contains a space, so one run covers both resolving it against
  // the working directory passed below and quoting it in the unit.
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
  EXPECT_NE(nimbrel::testing::read_file(unit).find(fmt::format("ExecStart={} --config-dir \"{}\" agent run --port 34333 "
                                                      "--client --no-discovery --no-browser\n",
                                                      nimbrel::testing::nimbrelctl_bin().string(),
                                                      (dir.path() / "state dir").string())),
            std::string::npos)
      << nimbrel::testing::read_file(unit);
}

TEST_F(AgentService, AFailingInstallCommandFailsTheCommand) {
  // Makes the second of the install commands fail, which is late enough to show that the earlier
  // one ran and early enough to show that the later ones do not.
  auto r = nimbrelctl({"agent", "install"}, {{"NIMBREL_FAKE_SYSTEMCTL_FAIL", "enable"},
                                             {"NIMBREL_FAKE_SYSTEMCTL_STDERR", "Failed to connect to bus: No medium found\\n"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: `systemctl --user enable --now nimbrelctl-agent.service` failed: Failed to connect to bus: No "
            "medium found\n");
  EXPECT_EQ(r.out, "");
  // The failing command is the last one logged: restart, linger and the running check are not
  // attempted after it.
  EXPECT_EQ(commands(), "systemctl --user daemon-reload\nsystemctl --user enable --now nimbrelctl-agent.service\n");
}

TEST_F(AgentService, ABlankStateDirectoryIsRefusedBeforeInstalling) {
  // Two spaces count as set but blank, which differs from the variable having no value, as in the
  // other tests. The refusal comes first, so neither a unit nor a logged command may exist
  // afterwards.
  auto r = nimbrelctl({"agent", "install"}, {{"NIMBRELCTL_CONFIG_DIR", "  "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: NIMBRELCTL_CONFIG_DIR is set but blank")) << r.err;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(commands(), "");
}

// An agent that the check finds not running is reported with the likeliest
// reason, and the install still succeeds.
TEST_F(AgentService, ExplainsAnAgentThatDoesNotRun) {
  // Holds a real port for the first case. It has to stay open until the loop has finished, or the
  // installer would find nothing listening and give another reason.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the value-initialisation, so the kernel picks a free port and the
  // test cannot collide with one in use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // getsockname reads this as the buffer size and writes back the length used; the call is what
  // reveals the port the kernel chose.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  // An ordinary file placed where a directory is expected, which gives the second case its reason.
  fs::path not_a_dir = dir.write("state-file", "");

  const std::string see_log = "  See the log with:\n    journalctl --user -u nimbrelctl-agent -n 50\n";
  const std::string head =
      "agent installed, but it is NOT running\n"
      "  the unit is enabled and the supervisor accepted it, so this is\n"
      "  the agent exiting at startup.\n";
  // Each case leads to a different explanation: a port that is taken, a config directory that is a
  // file, and nothing the installer can find. The last two use port 1 so that a busy port is not
  // the explanation.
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
    // Makes the closing is-active check report failure in every case; only the port and the config
    // directory decide which reason is printed.
    c.extra["NIMBREL_FAKE_CHECK_CODE"] = "1";
    auto r = nimbrelctl({"agent", "install", "--port", c.port}, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    // The reason sits between a fixed heading and the log hint, and the unit, port and pairing
    // lines still follow because the service was installed.
    EXPECT_EQ(r.out, head + c.reason + see_log +
                         fmt::format("  unit: {}\n  port: {}\n\nPair your browser with: nimbrelctl agent token\n",
                                     unit.string(), c.port));
  }
  ::close(listener);
}

TEST_F(AgentService, RefusesABadJoinValueBeforeInstalling) {
  // The code has 7 digits where 8 are required. It is rejected on its form alone, before the unit
  // is written or a command is run, so the address after the @ plays no part.
  auto r = nimbrelctl({"agent", "install", "--join", "1234567@127.0.0.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: that is not a join code: it is 7 digits, and this needs exactly 8\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(commands(), "");
}

// An inviting agent in this process: a loopback peer listener that hands
// unpinned callers to the join responder while its window is open.
class Inviter {
 public:
  // Everything listen() uses is ready before the thread starts: the TLS context and responder
  // context are filled in first, the coroutine is queued next, and run() begins last.
  Inviter() {
    // The verifier asks the window each time the callback runs, so whether an unpinned peer is let
    // in follows the window's current state. The lambda holds its own shared pointer and does not
    // depend on this object.
    auto tls = agent::peer::tls::server_config(
        identity_, agent::peer::tls::PinnedPeerVerifier::while_joining(pins_, [w = window_] { return w->is_open(); }));
    tls_.emplace(std::move(tls.value()));
    context_ = std::make_shared<const agent::daemon::JoinResponderContext>(agent::daemon::JoinResponderContext{
        .window = window_,
        .pins = pins_,
        .identity = identity_,
        .name = protocol::DisplayName("inviter"),
        .clock = clock_,
        .log = log_,
    });
    asio::co_spawn(io_, listen(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. stop() makes run() return whether or not the posted close has been handled,
  // and join() must come before fclose and before the members are destroyed, because the thread
  // uses both the log and the members.
  ~Inviter() {
    work_.reset();
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
    std::fclose(log_);
  }

  std::uint16_t port() const { return port_; }
  agent::joining::JoinWindow& window() { return *window_; }
  const agent::identity::Identity& identity() const { return identity_; }
  const agent::pins::PinStore& pins() const { return pins_; }

  // What the agent printed, once it printed something or 30 s passed.
  std::string log() {
    std::string text;
    // The first pass does not sleep, so 600 passes wait 599 times 50 ms, just under 30 s. The loop
    // ends early once a pass has read something.
    for (int i = 0; i < 600 && text.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      std::fflush(log_);
      // Rewinding also clears the end-of-file mark left by the previous pass; without that, later
      // reads could miss text written since.
      std::rewind(log_);
      for (int c; (c = std::fgetc(log_)) != EOF;) text += static_cast<char>(c);
    }
    return text;
  }

 private:
  // Serves one connection at a time: the next accept waits until join_responder has finished. An
  // accept error ends the loop, while a caller that is not admitted or fails the handshake is
  // dropped and the loop goes on.
  asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Admission looks at the socket itself, so it has to happen before the socket is moved into
      // the stream below.
      auto unproven = agent::daemon::Unproven::admit(*admission_, socket, 10s);
      if (!unproven) continue;
      agent::peer::PeerStream stream(std::move(socket), *tls_);
      auto shaken = co_await unproven->before(agent::peer::tls::handshake(stream, asio::ssl::stream_base::server));
      // Two separate failures are tested: before() yielding no handshake result, and the handshake
      // yielding a failure of its own.
      if (!shaken || !*shaken) continue;
      co_await agent::daemon::join_responder(stream, *unproven, context_);
    }
  }

  // Declaration order carries dependencies: pins_ needs dir_, window_ needs clock_, work_ and
  // acceptor_ need io_, and port_ reads acceptor_.
  nimbrel::testing::TempDir dir_;
  agent::pins::PinStore pins_{real_files(), dir_.path()};
  agent::identity::Identity identity_ = agent::identity::Identity::generate();
  core::io::SystemClock clock_;
  std::shared_ptr<agent::joining::JoinWindow> window_ = std::make_shared<agent::joining::JoinWindow>(clock_);
  // tmpfile gives an unnamed file that disappears when closed, so the destructor's fclose is all
  // the cleanup it needs.
  std::FILE* log_ = std::tmpfile();
  std::optional<asio::ssl::context> tls_;
  std::shared_ptr<const agent::daemon::JoinResponderContext> context_;
  std::shared_ptr<agent::daemon::Admission> admission_ = agent::daemon::Admission::make();
  asio::io_context io_;
  // Keeps run() from returning when no operation is pending; the destructor gives it up first.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  // Read once during construction, so port() does not touch the acceptor while the other thread is
  // using it.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

// Returns nullopt both when the store cannot be loaded and when the id is absent. The pin is
// returned as a copy because the loaded map ends with this call.
std::optional<agent::pins::Pin> pin_of(const agent::pins::PinStore& store, const protocol::NodeId& id) {
  auto all = store.load();
  if (!all || !all->contains(id)) return std::nullopt;
  return all->at(id);
}

TEST_F(AgentService, InstallsThenJoinsTheFleetOfTheMachineThatMintedTheCode) {
  // The two directions of control are separate. The code is minted with control allowed in both
  // rounds, so the inviter's pin of the joiner has it each time; the joiner's pin of the inviter
  // has it only in the round that passes --grant-control.
  for (bool grant : {false, true}) {
    SCOPED_TRACE(grant);
    Inviter inviter;
    auto code = inviter.window().mint(/*allow_control=*/true);
    ASSERT_TRUE(code);
    const fs::path state = dir.path() / fmt::format("state{}", grant);
    std::vector<std::string> args{"agent", "install", "--join", fmt::format("{}@127.0.0.1:{}", *code, inviter.port())};
    if (grant) args.push_back("--grant-control");
    // Taken before the child starts, which makes it a lower bound for the pairing time.
    const auto started = std::time(nullptr);
    auto r = nimbrelctl(args, {{"NIMBRELCTL_CONFIG_DIR", state.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(commands(), kInstallCommands);
    // Clears the log so the second round is compared with its own commands alone.
    fs::remove(log);

    // Reads the identity that the child left in its state directory. Had the child left none, a
    // new one would be created here and its short id would not match the inviter's log line below.
    const auto self = agent::identity::Identity::load_or_create(real_files(), state);
    ASSERT_TRUE(self);
    const std::string inviter_short = inviter.identity().node_id().short_form();
    auto pinned_line = inviter.log();
    const std::string prefix =
        fmt::format("paired with {} ({}) \u2014 verification words: ",
                    agent::discovery::local_display_name(core::Environment::capture()).str(),
                    self->node_id().short_form());
    // Must be an ASSERT: the substr below counts from the end of this prefix and would throw on a
    // shorter line.
    ASSERT_TRUE(pinned_line.starts_with(prefix)) << pinned_line;
    // The words come from the inviter's log and are then expected in the child's output, which
    // shows that both sides derived the same ones.
    const std::string words = pinned_line.substr(prefix.size(), 9);
    EXPECT_EQ(r.out, fmt::format("agent installed and started\n"
                                 "  unit: {}\n"
                                 "  port: 34333\n"
                                 "\njoining the fleet at 127.0.0.1:{}\u2026\n"
                                 "joined inviter ({})\n"
                                 "  verification words: {}\n"
                                 "  the agent on inviter printed the same words to its log.\n"
                                 "  If it shows something else, run `nimbrelctl peer remove {}`.\n",
                                 unit.string(), inviter.port(), inviter_short, words, inviter_short));

    auto of_inviter = pin_of(agent::pins::PinStore(real_files(), state), inviter.identity().node_id());
    ASSERT_TRUE(of_inviter);
    EXPECT_EQ(of_inviter->public_key, inviter.identity().public_key_hex());
    // The joiner keeps the address without the port it dialled, while the inviter, which was
    // called, records no address for the joiner.
    EXPECT_EQ(of_inviter->last_address, "127.0.0.1");
    EXPECT_EQ(of_inviter->controller, grant);
    EXPECT_GE(static_cast<std::int64_t>(of_inviter->paired_at), static_cast<std::int64_t>(started));
    auto of_joiner = pin_of(inviter.pins(), self->node_id());
    ASSERT_TRUE(of_joiner);
    EXPECT_TRUE(of_joiner->controller) << "the grant minted with the code";
    EXPECT_EQ(of_joiner->last_address, std::nullopt);
  }
}

// A failed join leaves the service installed and nothing pinned, and says
// whether the code is still good.
TEST_F(AgentService, AFailedJoinSaysWhetherTheCodeWasPresented) {
  Inviter inviter;
  auto code = inviter.window().mint(false);
  ASSERT_TRUE(code);
  std::string wrong = *code;
  // Changes the last digit to one that is sure to differ: 12345678 becomes 12345670, and 12345670
  // becomes 12345671. It keeps its length, so it passes the form check and is really presented.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // Borrows a port from an Inviter that is destroyed when the lambda returns, so nothing is
  // listening there when the second case dials it.
  const std::uint16_t closed = [] {
    Inviter gone;
    return gone.port();
  }();
  struct Case {
    std::string join;
    std::string starts;
  };
  // Covers a code that was presented and refused, a machine that does not answer, and an address
  // that cannot be resolved because 99999 is above the highest port, 65535.
  const std::vector<Case> cases = {
      {fmt::format("{}@127.0.0.1:{}", wrong, inviter.port()),
       "error: could not join the fleet. It answered, so the code is the likely problem"},
      {fmt::format("{}@127.0.0.1:{}", *code, closed),
       "error: could not reach that machine \u2014 nothing answered on its peer port.\n"},
      {fmt::format("{}@127.0.0.1:99999", *code),
       "error: none of the addresses in --join could be resolved \u2014 127.0.0.1:99999: "},
  };
  const fs::path state = dir.path() / "state";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.join);
    auto r = nimbrelctl({"agent", "install", "--join", c.join}, {{"NIMBRELCTL_CONFIG_DIR", state.string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
    // The join runs after the install, so the success text is already printed when it fails and
    // the unit stays; only the pairing hint is left out.
    EXPECT_TRUE(r.out.starts_with("agent installed and started\n")) << r.out;
    EXPECT_EQ(r.out.find("Pair your browser"), std::string::npos);
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_TRUE(agent::pins::PinStore(real_files(), state).load()->empty());
  }
  // Only the first case reaches this inviter, so a single attempt is used up although the loop
  // runs three installs.
  EXPECT_TRUE(inviter.window().is_open()) << "one wrong code spends one attempt of three";
  EXPECT_TRUE(inviter.pins().load()->empty());
}

TEST_F(AgentService, UninstallRemovesTheUnitAndSucceedsTwice) {
  ASSERT_EQ(nimbrelctl({"agent", "install"}).status, 0);
  // Drops the commands logged by the install, leaving only those of the two uninstalls.
  fs::remove(log);
  // The second round starts with the unit already gone and must still issue both commands, print
  // the same text and exit with 0.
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
  // The negative flags are turned round: no_browser set gives browser false, and no_discovery left
  // unset gives discovery true.
  auto o = install_options(args, "/usr/bin/nimbrelctl", std::nullopt, "/work");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->binary, "/usr/bin/nimbrelctl");
  EXPECT_EQ(o->config_dir, std::nullopt);
  EXPECT_EQ(o->log_file, std::nullopt);
  EXPECT_EQ(o->port, 8080);
  EXPECT_FALSE(o->client);
  EXPECT_TRUE(o->discovery);
  EXPECT_FALSE(o->browser);
  // An absolute directory is kept as it is, while a relative one is joined to the working
  // directory: rel/state under /work becomes /work/rel/state.
  EXPECT_EQ(install_options(args, "/b", "/srv/state", "/work")->config_dir, fs::path("/srv/state"));
  EXPECT_EQ(install_options(args, "/b", "rel/state", "/work")->config_dir, fs::path("/work/rel/state"));
  // An empty or whitespace-only directory is an error, unlike nullopt above, which means that none
  // was given.
  EXPECT_FALSE(install_options(args, "/b", "", "/work").has_value());
  EXPECT_FALSE(install_options(args, "/b", " \t", "/work").has_value());
}

}  // namespace
}  // namespace nimbrel::cli
