#pragma once
// `agent run`: this machine's long-running agent, assembled here from the
// agent library's parts. In four phases on the calling thread: prepare
// (everything that can fail early or that the user must see at once: log
// file, state directory, browser token, whether docker answers, node
// identity, addresses, device telemetry); build the runtime and the objects
// every task and session shares; bind the browser listener and print the
// banners; serve until ctrl-c.
//
// What the agent cannot work without ends the command with its error; an
// optional facility that fails (docker, the network inventory, the device
// tool) is printed as a line and the agent goes on without it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "nimbrelctl-agent/clusterdriver/driver.h"
#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/tasks.h"
#include "nimbrelctl-agent/discovery/mdns.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/server/http.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::cli::agentrun {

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
  std::chrono::milliseconds blocking_grace = agent::daemon::Runtime::kBlockingGrace;
  agent::server::ServerLimits server;
  agent::daemon::PeerTiming peer;
  agent::daemon::TaskPeriods tasks;
  agent::clusterdriver::Duration unanswered_rank = agent::clusterdriver::kUnanswered;
  agent::discovery::MdnsOptions mdns;
  std::chrono::seconds sighting_life = agent::fleet::kSightingLife;
};

// The whole command. Returns once the agent has shut down; when blocking
// work is still running then, the process ends here with status 0 instead,
// since that work may use anything the agent built.
Status run_agent(const core::Context& ctx, const RunOptions& options, const Tuning& tuning = {});

}  // namespace nimbrel::cli::agentrun
