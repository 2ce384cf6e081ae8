#pragma once
// The agent's housekeeping while it runs: the cluster supervision, the
// refresh of this machine's running launch and vitals, the prune of machines
// no longer seen, and the mDNS discovery loop. Each publishes what changed
// on the fleet-event channel, from where every greeted browser session
// forwards it.
//
// The periodic tasks share one timer rule: the first pass runs at once; a
// pass is awaited before the next tick is waited for, so passes of one task
// never overlap; a pass that overran its period drops the ticks it missed,
// and the next falls on the next multiple of the period counted from the
// first tick. Nobody awaits the tasks; they end when the runtime stops, and one
// that fails says so in the log.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/mdns.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/spawn.h"
#include "nimbrelctl-core/io/write_out.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/msg/fleet.h"

namespace nimbrel::agent::daemon {

using SteadyClock = std::chrono::steady_clock;

// When the ticks of one periodic task fall.
class Ticks {
 public:
  Ticks(SteadyClock::time_point first, SteadyClock::duration period) : first_(first), period_(period) {}

  // The tick after the one last served, for a pass that ended at `now`: the
  // next multiple of the period from the first tick, never one in the past
  // (a tick that falls exactly at `now` is due at once).
  SteadyClock::time_point next(SteadyClock::time_point now);

 private:
  SteadyClock::time_point first_;
  SteadyClock::duration period_;
  std::int64_t served_ = 0;  // the index of the tick last served; 0 is the first
};

// A periodic pass; false ends the task.
using Pass = std::function<asio::awaitable<bool>()>;

// Runs `pass` by the timer rule above until it answers false.
asio::awaitable<void> every(SteadyClock::duration period, Pass pass);

// The periods of the housekeeping; tests shorten them.
struct TaskPeriods {
  SteadyClock::duration refresh = std::chrono::seconds(1);
  SteadyClock::duration prune = std::chrono::seconds(10);
  SteadyClock::duration supervise = std::chrono::seconds(20);
};

// Publishes one fleet event; nobody listening is no failure.
void publish(const FleetEvents& events, protocol::msg::FleetEvent event);

// ---- refresh

// What one refresh pass found: this node's id, its vitals sampled now, and
// its listing entry when its running launch changed.
struct Refreshed {
  protocol::NodeId node;
  std::optional<protocol::NodeVitals> vitals;
  std::optional<protocol::NodeDescriptor> entry;
};

// The blocking work of one pass: asks docker what runs and samples the
// device tools.
Refreshed refresh_running_job(fleet::LocalFleet& fleet);

// One pass: nothing while no session listens; otherwise the job on the
// blocking pool, then node_changed (on a change) and vitals. A job that
// throws publishes nothing and says so on `log`. Always goes on.
asio::awaitable<bool> refresh_pass(std::shared_ptr<fleet::LocalFleet> fleet, FleetEvents events, Blocking& blocking,
                                   std::FILE* log);

// ---- prune

// One pass: drops machines that were only discovered and are no longer
// seen, and publishes node_gone for each id that left the listing, whether
// or not anyone listens. Blocks: the listing samples this machine's vitals.
void prune_pass(fleet::LocalFleet& fleet, const FleetEvents& events);

// ---- supervision

// One supervision pass over `cluster` (the session's ClusterControl, or a
// stand-in with the same `supervise`): "cluster: {}" when it has something
// left to say. The alerts about the cluster are the cluster control's own,
// shown on the fleet's alert board, so that a page kept open and one just
// loaded show the same. A failed pass ends the task.
template <class Control>
asio::awaitable<bool> supervise_pass(Control& cluster, std::FILE* log) {
  auto outcome = co_await cluster.supervise();
  if (!outcome) co_return false;
  if (!*outcome) co_return true;
  core::io::write_out(log, fmt::format("cluster: {}\n", (*outcome)->report));
  co_return true;
}

template <class Control>
void spawn_supervise_loop(const asio::any_io_executor& io, std::shared_ptr<Control> cluster, std::FILE* log,
                          SteadyClock::duration period = std::chrono::seconds(20)) {
  Pass pass = [cluster, log]() { return supervise_pass(*cluster, log); };
  agent::spawn(io, every(period, std::move(pass)), "supervising the cluster", log);
}

// ---- discovery

// Ends the discovery loop, which otherwise waits on its channel for as long
// as the browse runs: the agent's shutdown must not wait for it. Safe from
// any thread, before or after the loop started browsing.
class DiscoveryStop {
 public:
  void stop();
  // The loop hands over how to end its wait; false when stop came first.
  bool attach(std::function<void()> interrupt);

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> interrupt_;
};

// The blocking discovery loop: browse (failure: the two-line "discovery
// unavailable" warning, and the loop ends without advertising), advertise
// this node's beacon (failure: a warning, browsing goes on), then each
// beacon to the fleet, publishing node_changed for a machine that was not
// listed before. Ends when the stream ends or `stop` is called.
void discovery_loop(const discovery::Beacon& beacon, discovery::Advertiser& advertiser,
                    discovery::DiscoveryBrowser& browser, fleet::LocalFleet& fleet, const FleetEvents& events,
                    std::FILE* log, DiscoveryStop& stop);

// This node's beacon: the display name, its IP addresses, accelerator, id,
// the peer port and whether it launches.
discovery::Beacon own_beacon(protocol::DisplayName name, const std::vector<std::string>& ip_addresses,
                             std::string accelerator, const protocol::NodeId& id, std::uint16_t peer_port,
                             bool can_launch);

// The mDNS responder as both of its roles.
struct Discovery {
  std::shared_ptr<discovery::Advertiser> advertiser;
  std::shared_ptr<discovery::DiscoveryBrowser> browser;
};

// Starts, in this order: the discovery loop on the blocking pool (only with
// `discovery`), the refresh task and the prune task.
void spawn_all(Runtime& runtime, std::shared_ptr<fleet::LocalFleet> fleet, FleetEvents events,
               std::optional<Discovery> discovery, discovery::Beacon beacon, std::FILE* log,
               std::shared_ptr<DiscoveryStop> stop, const TaskPeriods& periods = {});

}  // namespace nimbrel::agent::daemon
