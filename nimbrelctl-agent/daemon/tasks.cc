#include "nimbrelctl-agent/daemon/tasks.h"

#include <algorithm>
#include <exception>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::agent::daemon {

using protocol::msg::FleetEvent;

namespace {

bool listed(const std::vector<protocol::NodeDescriptor>& nodes, const protocol::NodeId& id) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == id; });
}

}  // namespace

SteadyClock::time_point Ticks::next(SteadyClock::time_point now) {
  std::int64_t index = served_ + 1;
  const auto due = first_ + index * period_;
  if (due < now) {
    // Late: skip to the first multiple that is not in the past.
    const auto since = now - first_;
    index = since / period_;
    if (first_ + index * period_ < now) ++index;
  }
  served_ = index;
  return first_ + index * period_;
}

asio::awaitable<void> every(SteadyClock::duration period, Pass pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Ticks ticks(SteadyClock::now(), period);
  for (;;) {
    if (!co_await pass()) co_return;
    timer.expires_at(ticks.next(SteadyClock::now()));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void publish(const FleetEvents& events, FleetEvent event) {
  events.send(protocol::msg::ServerMsg{protocol::msg::ServerMsg::FleetEvent{std::move(event)}});
}

Refreshed refresh_running_job(fleet::LocalFleet& fleet) {
  Refreshed out{.node = fleet.self_id(), .vitals = std::nullopt, .entry = std::nullopt};
  if (fleet.refresh_running()) {
    // This machine's own row is the listing's first; building it alone
    // spares a listing of every peer.
    out.entry = fleet.node_row(fleet.self_id());
  }
  // A website that watches sees this machine's vitals change every second,
  // while paired machines' polls share a reading for longer.
  if (const fleet::VitalsSource* source = fleet.vitals_source()) out.vitals = source->recent(fleet::kSampleLife);
  return out;
}

asio::awaitable<bool> refresh_pass(std::shared_ptr<fleet::LocalFleet> fleet, FleetEvents events, Blocking& blocking,
                                   std::FILE* log) {
  if (!events.has_receivers()) co_return true;
  auto job = [fleet]() { return refresh_running_job(*fleet); };
  std::optional<Refreshed> done;
  try {
    done = co_await blocking.run(std::move(job));
  } catch (...) {
    // That pass publishes nothing; the next runs as usual.
    report_escaped(log, "refreshing this machine's row", std::current_exception());
    co_return true;
  }
  if (done->entry) publish(events, FleetEvent{FleetEvent::NodeChanged{std::move(*done->entry)}});
  if (done->vitals) publish(events, FleetEvent{FleetEvent::Vitals{done->node, std::move(*done->vitals)}});
  co_return true;
}

void prune_pass(fleet::LocalFleet& fleet, const FleetEvents& events) {
  // This machine never leaves its own listing, and sampling its vitals here
  // would run the device tools every pass for nobody.
  const auto before = fleet.others();
  fleet.prune();
  const auto after = fleet.others();
  for (const auto& node : before)
    if (!listed(after, node.id)) publish(events, FleetEvent{FleetEvent::NodeGone{node.id}});
}

void DiscoveryStop::stop() {
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    interrupt = std::move(interrupt_);
  }
  if (interrupt) interrupt();
}

bool DiscoveryStop::attach(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void discovery_loop(const discovery::Beacon& beacon, discovery::Advertiser& advertiser,
                    discovery::DiscoveryBrowser& browser, fleet::LocalFleet& fleet, const FleetEvents& events,
                    std::FILE* log, DiscoveryStop& stop) {
  auto beacons = browser.browse();
  if (!beacons) {
    core::io::write_out(log, fmt::format("discovery unavailable: {}\n"
                                         "  peers will not appear on their own; use `nimbrelctl peer add <host>` "
                                         "instead\n",
                                         beacons.error().message()));
    return;
  }
  if (!stop.attach(beacons->interrupter())) return;
  if (Status advertised = advertiser.advertise(beacon); !advertised)
    core::io::write_out(log, fmt::format("could not advertise on this network: {}\n", advertised.error().message()));
  while (auto seen = beacons->recv()) {
    const protocol::NodeId id = seen->id;
    // Asked of that one row: the whole listing would sample this machine's
    // vitals, and a slow device tool would hold up every first sighting.
    const bool known = id == beacon.id || fleet.node_row(id).has_value();
    fleet.observe(std::move(*seen));
    if (known) continue;
    if (auto row = fleet.node_row(id)) publish(events, FleetEvent{FleetEvent::NodeChanged{std::move(*row)}});
  }
}

discovery::Beacon own_beacon(protocol::DisplayName name, const std::vector<std::string>& ip_addresses,
                             std::string accelerator, const protocol::NodeId& id, std::uint16_t peer_port,
                             bool can_launch) {
  std::vector<discovery::IpAddress> addresses;
  for (const auto& text : ip_addresses) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(text, ec);
    if (!ec) addresses.push_back(ip);
  }
  return discovery::Beacon{.name = std::move(name),
                           .addresses = std::move(addresses),
                           .accelerator = std::move(accelerator),
                           .id = id,
                           .port = peer_port,
                           .can_launch = can_launch};
}

void spawn_all(Runtime& runtime, std::shared_ptr<fleet::LocalFleet> fleet, FleetEvents events,
               std::optional<Discovery> discovery, discovery::Beacon beacon, std::FILE* log,
               std::shared_ptr<DiscoveryStop> stop, const TaskPeriods& periods) {
  const asio::any_io_executor io = runtime.executor();
  Blocking& blocking = runtime.blocking();
  if (discovery) {
    auto loop = [&blocking, fleet, events, log, stop, beacon = std::move(beacon),
                 discovery = std::move(*discovery)]() -> asio::awaitable<void> {
      // The job holds its own copies: it may outlive this frame when the
      // runtime stops while it still waits.
      auto job = [beacon, discovery, fleet, events, log, stop]() {
        discovery_loop(beacon, *discovery.advertiser, *discovery.browser, *fleet, events, log, *stop);
      };
      co_await blocking.run(std::move(job));
    };
    agent::spawn(io, std::move(loop), "browsing for machines on this network", log);
  }
  Pass refresh = [fleet, events, &blocking, log]() { return refresh_pass(fleet, events, blocking, log); };
  agent::spawn(io, every(periods.refresh, std::move(refresh)), "refreshing this machine's row", log);
  // Listing this machine's own row samples its vitals (docker, the device
  // tools): the pass belongs on the blocking pool like the refresh job.
  Pass prune = [fleet, events, &blocking, log]() -> asio::awaitable<bool> {
    auto job = [fleet, events]() { prune_pass(*fleet, events); };
    try {
      co_await blocking.run(std::move(job));
    } catch (...) {
      // One pass that failed; the next may not.
      report_escaped(log, "pruning machines no longer seen", std::current_exception());
    }
    co_return true;
  };
  agent::spawn(io, every(periods.prune, std::move(prune)), "pruning machines no longer seen", log);
}

}  // namespace nimbrel::agent::daemon
