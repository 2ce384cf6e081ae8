#pragma once
// `agent run`: this machine's long-running agent. On the calling thread, in
// a fixed order, everything that can fail early or that the user must see
// at once (log file, state directory, browser token, whether docker
// answers, node identity, addresses, device telemetry); then the runtime and
// the objects every task and session share, the browser listener and the
// banners; then serving until ctrl-c.
//
// What the agent cannot work without ends the command with its error; an
// optional facility that fails (docker, the network inventory, the device
// tool) is printed as a line and the agent goes on without it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "nimbrelctl-agent/cluster.h"
#include "nimbrelctl-agent/control.h"
#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/daemon/join.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/tasks.h"
#include "nimbrelctl-agent/discovery/mdns.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/joining.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/server/http.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::daemon {

// The options of `agent run`.
struct RunOptions {
  std::uint16_t port = protocol::kBrowserPort;
  bool dev_origins = false;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  std::optional<std::filesystem::path> log_file;
};

// The agent's deadlines; tests shorten them, the product keeps these.
struct Tuning {
  core::io::RunLimits docker_probe{.time_limit = std::chrono::seconds(10), .grace = std::chrono::seconds(2)};
  std::chrono::milliseconds blocking_grace = Runtime::kBlockingGrace;
  server::ServerLimits server;
  PeerTiming peer;
  TaskPeriods tasks;
  discovery::MdnsOptions mdns;
  std::chrono::seconds sighting_life = fleet::kSightingLife;
};

inline constexpr std::string_view kClientModeReason =
    "this agent runs in --client mode: it can discover, pair and monitor, but it will not run a model";

// Why this node cannot launch models, absent when it can: the fixed text in
// client mode (docker is not asked), else what the docker probe says.
std::optional<std::string> can_launch_reason(bool client, const core::io::ProcessRunner& runner,
                                             const core::io::RunLimits& probe_limits);

// The start-up line about this machine's addresses.
std::string address_line(const Result<std::vector<protocol::NodeAddress>>& addresses);

// What the banners say, apart from the values they show.
struct BannerFacts {
  RunOptions options;
  std::optional<std::string> can_launch_reason;
  std::optional<std::string> token;  // absent with --no-browser
  // The token is printed only to a terminal: a log file or a service's
  // journal would keep the secret where others may read it.
  bool to_terminal = false;
  // The state directory when it was chosen by NIMBRELCTL_CONFIG_DIR (or
  // --config-dir), so the advice to print the token names it.
  std::optional<std::string> config_dir;
};
// Every banner line, each ending in a line feed.
std::string banners(const BannerFacts& facts);

// A listener on 127.0.0.1 at `port`, on a strand of `io`. Any failure to
// bind is the four-line could-not-bind text over the system's error.
Result<boost::asio::ip::tcp::acceptor> bind_browser_listener(const boost::asio::any_io_executor& io, std::uint16_t port);

// Ctrl-c (SIGINT) handling, installed from construction on, so that a
// ctrl-c right after the banners already stops the agent the orderly way.
class Interrupt {
 public:
  explicit Interrupt(const boost::asio::any_io_executor& io);
  // Completes on ctrl-c, or at once when the handler could not be installed.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
};

// Completes on ctrl-c.
boost::asio::awaitable<void> shutdown_on_ctrl_c(std::shared_ptr<Interrupt> interrupt);

// What `run_daemon` works with, as `agent_run` built it.
struct Daemon {
  RunOptions options;
  std::optional<boost::asio::ip::tcp::acceptor> listener;  // absent with --no-browser
  std::shared_ptr<Interrupt> interrupt;                     // null with --no-browser
  pins::PinStore pins;
  std::string accelerator;
  std::vector<std::string> ip_addresses;  // the mDNS record's, in list order
  std::optional<std::string> can_launch_reason;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  FleetEvents events;
  std::shared_ptr<joining::JoinWindow> join_window;
  // Answers machines that join through the window.
  std::shared_ptr<const JoinResponderContext> joins;
  std::shared_ptr<cluster::RankService> ranks;
  // Answers control requests relayed from other agents.
  std::shared_ptr<const control::LocalControl> peer_control;
  std::shared_ptr<const AgentState> state;
  core::Environment env;  // the host name fallback of this node's hellos
  // Ends the discovery loop at shutdown, which would otherwise wait on its
  // channel for as long as the browse runs.
  std::shared_ptr<DiscoveryStop> discovery_stop = std::make_shared<DiscoveryStop>();
};

// Starts the background work and serves the browser channel until ctrl-c
// (forever with --no-browser). The server's failure comes under "the agent
// listener stopped unexpectedly".
boost::asio::awaitable<Status> run_daemon(Daemon& daemon, Runtime& runtime, std::FILE* log, const Tuning& tuning);

// Raises this process's soft limit on open descriptors to its hard limit
// and gives the soft limit now in force. A service manager starts the agent
// at a soft limit of 1,024, which connections from the network alone could
// fill; the hard limit is what the administrator allows.
Result<std::uint64_t> raise_descriptor_limit();

// The whole command. Returns once the agent has shut down; when blocking
// work is still running then, the process ends here with status 0 instead,
// since that work may use anything the agent built.
Status agent_run(const core::Context& ctx, const RunOptions& options, const Tuning& tuning = {});

}  // namespace nimbrel::agent::daemon
