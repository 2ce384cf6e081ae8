#include "nimbrelctl/agentrun/run.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/clusterdriver/driver.h"
#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-core/io/write_out.h"
#include "nimbrelctl-agent/daemon/join.h"
#include "nimbrelctl-agent/daemon/peer_serve.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fabric/linux.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/joining.h"
#include "nimbrelctl-agent/launcher/docker.h"
#include "nimbrelctl-agent/launcher/shared.h"
#include "nimbrelctl-agent/peer/relay.h"
#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/rendezvous.h"
#include "nimbrelctl-agent/statefiles.h"
#include "nimbrelctl-agent/telemetry/device.h"
#include "nimbrelctl-agent/token.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/registry_cache.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl/agentrun/startup.h"
#include "nimbrelctl/launchtelemetry.h"
#include "nimbrelctl/peertransport.h"
#include "nimbrelctl/rankservice.h"

namespace nimbrel::cli::agentrun {

namespace asio = boost::asio;
namespace daemon = agent::daemon;
using asio::ip::tcp;

namespace {

// The shared services of the context as shared references, for the objects
// that hold them so; the context outlives the agent.
template <class T>
std::shared_ptr<const T> borrowed(const T& service) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), &service);
}

// What the agent knows before any thread runs.
struct Prepared {
  std::FILE* log = nullptr;
  std::filesystem::path state_dir;
  std::optional<std::string> token;  // absent with --no-browser
  // One runner for every child process of the agent.
  std::shared_ptr<const core::io::ProcessRunner> runner;
  std::optional<std::string> cannot_launch;  // absent when this node can launch
  std::shared_ptr<const agent::identity::Identity> identity;
  std::vector<protocol::NodeAddress> addresses;  // none when the inventory failed
  std::vector<std::string> ip_addresses;         // the mDNS record's, in list order
  std::shared_ptr<const agent::fleet::SharedVitals> vitals;
  // Read once; each user of it gets a copy of its own.
  core::RegistrySet registries;
};

// Prepare, first half: the log, then the files the agent keeps. Each step
// that fails ends the command before anything else is said.
Result<Prepared> open_state(const core::Context& ctx, const RunOptions& options) {
  // Every descriptor the system allows: a flood of connections must meet
  // the listeners' own bounds, not this process's soft limit. An agent
  // that cannot raise it runs on with the limit it has.
  (void)raise_descriptor_limit();
  // Everything below is written to the log file from the start.
  if (options.log_file)
    if (Status redirected = core::platform::redirect_stdio(*options.log_file); !redirected)
      return fail(std::move(redirected.error()));
  Prepared prepared;
  prepared.log = ctx.err;

  auto state_dir = ctx.state_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  if (Status writable = core::ensure_writable_dir(*state_dir); !writable) return fail(std::move(writable.error()));
  if (Status private_dir = agent::statefiles::refuse_writable_by_others(*state_dir); !private_dir)
    return fail(std::move(private_dir.error()));
  // A directory that cannot be listed here fails the steps below with a
  // clearer word; what is left over only takes space.
  (void)core::io::remove_abandoned_temporaries(*state_dir);
  prepared.state_dir = std::move(*state_dir);

  if (!options.no_browser) {
    auto token = agent::token::load_or_create(ctx.files, prepared.state_dir);
    if (!token) return fail(std::move(token.error()));
    prepared.token = std::move(*token);
  }
  return prepared;
}

// Prepare, second half: what this machine is and can do, said in the log as
// it is learned.
Status learn_machine(const core::Context& ctx, const RunOptions& options, const Tuning& tuning, Prepared& p) {
  p.runner = borrowed(ctx.runner);
  p.cannot_launch = can_launch_reason(options.client, *p.runner, tuning.docker_probe);

  auto identity = agent::identity::Identity::load_or_create(ctx.files, p.state_dir);
  if (!identity) return fail(std::move(identity.error()));
  p.identity = std::make_shared<const agent::identity::Identity>(std::move(*identity));

  // An inventory that fails counts as no addresses, and its line says why.
  const auto inventory = agent::fabric::local_reachable_addresses(*p.runner);
  if (inventory) p.addresses = *inventory;
  for (const auto& address : p.addresses) {
    boost::system::error_code ec;
    asio::ip::make_address(address.addr, ec);
    if (!ec) p.ip_addresses.push_back(address.addr);
  }
  core::io::write_out(p.log, fmt::format("node identity: {}\n", p.identity->node_id().short_form()));
  core::io::write_out(p.log, address_line(inventory) + "\n");

  // Free disk is measured where models land, or at the root.
  auto system_vitals = std::make_shared<const agent::fleet::SystemVitals>(
      p.runner, agent::fleet::disk_path(core::platform::cache_base(ctx.env)), ctx.clock, ctx.files,
      agent::telemetry::meminfo::kPath,
      options.client ? agent::fleet::DockerProbe::Never : agent::fleet::DockerProbe::Ask);
  core::io::write_out(p.log, agent::telemetry::capabilities_line(system_vitals->caps()) + "\n");
  p.vitals = std::make_shared<const agent::fleet::SharedVitals>(system_vitals, ctx.clock);

  // A registries file that cannot be used costs its remote registries, not
  // the agent: the built-in recipes are still offered.
  auto loaded = core::load_listable_registry_set(ctx.files, p.state_dir, core::registry_cache_root(ctx.env));
  if (loaded.problem)
    core::io::write_out(p.log, fmt::format("remote registries unavailable, offering the built-in recipes only: {}\n",
                                           core::io::printable(loaded.problem->joined())));
  for (const auto& r : loaded.set.remotes)
    if (core::update_unfinished(*r.files, r.path))
      core::io::write_out(p.log, fmt::format("warning: {}\n", core::unfinished_update_note(r.name)));
  p.registries = std::move(loaded.set);
  return {};
}

// What the tasks and sessions share, each consumer's part built here and
// handed to it whole.
struct Built {
  std::unique_ptr<daemon::Runtime> runtime;
  std::string accelerator;  // empty when none could be read
  std::shared_ptr<agent::fleet::LocalFleet> fleet;
  // No receiver until a session subscribes.
  daemon::FleetEvents events = agent::events::channel<protocol::msg::ServerMsg>(agent::events::kFleetEventCapacity);
  std::shared_ptr<const daemon::AgentState> sessions;
  std::optional<daemon::PeerWork> peers;  // always set once built
  std::shared_ptr<const daemon::PeerServeContext> serving;
  std::shared_ptr<agent::clusterdriver::ClusterDriver> cluster;
};

// The fleet, over a second load of the node identity, which it owns.
Result<std::shared_ptr<agent::fleet::LocalFleet>> build_fleet(const core::Context& ctx, const RunOptions& options,
                                                              const Tuning& tuning, const Prepared& p,
                                                              const agent::pins::PinStore& pins,
                                                              const std::string& accelerator,
                                                              std::shared_ptr<const agent::fleet::AlertBoard> alerts) {
  auto identity = agent::identity::Identity::load_or_create(ctx.files, p.state_dir);
  if (!identity) return fail(std::move(identity.error()));
  // A control node runs nothing, so it never asks docker what runs.
  std::shared_ptr<const agent::fleet::RunningSource> running;
  if (!options.client)
    running = std::make_shared<const agent::fleet::SharedRunning>(
        std::make_shared<const agent::fleet::DockerRunning>(p.runner), ctx.clock);
  const auto name = agent::discovery::local_display_name(ctx.env);
  return std::make_shared<agent::fleet::LocalFleet>(
      agent::fleet::LocalFleet(pins, p.addresses, p.cannot_launch.value_or(""), !p.cannot_launch.has_value(),
                               accelerator, name, std::move(*identity), ctx.clock)
          .with_vitals(p.vitals)
          .with_running(std::move(running))
          .with_pairing(std::make_shared<const agent::peer::join::Joiner>(pins, *p.identity, name))
          .with_sighting_life(tuning.sighting_life)
          .with_alerts(std::move(alerts)));
}

// The rank service, over a registry set and model cache root of its own and
// the RDMA devices of each interface.
Result<std::shared_ptr<agent::cluster::RankService>> build_rank_service(const core::Context& ctx, const Prepared& p) {
  auto host = core::host_snapshot(ctx.env);
  if (!host) return fail(std::move(host.error()));
  return std::make_shared<rankservice::DockerRankService>(
      rankservice::Inputs{.registries = p.registries,
                          .host = std::move(*host),
                          .addresses = p.addresses,
                          .cannot_launch = p.cannot_launch,
                          .profiles = core::docker::builtin_profiles(),
                          .runner = p.runner,
                          .reachability = std::make_shared<const agent::rendezvous::TcpProbe>(),
                          .rdma_devices = agent::fabric::on_linux::rdma_devices_by_interface(),
                          .addresses_now = [runner = p.runner] { return agent::fabric::local_reachable_addresses(*runner); }},
      ctx.clock);
}

// One holder's own means of launching: the registry set, the docker
// launcher over the model cache, and the launch telemetry. A control node's
// launcher never runs docker.
struct LaunchSide {
  std::shared_ptr<const core::RegistrySet> registries;
  std::shared_ptr<const agent::launcher::Launcher> launcher;
  std::shared_ptr<agent::launchstats::LaunchTelemetry> telemetry;
};

Result<LaunchSide> launch_side(const core::Context& ctx, const RunOptions& options, const Prepared& p) {
  auto host = core::host_snapshot(ctx.env);
  if (!host) return fail(std::move(host.error()));
  auto docker = std::make_shared<const agent::launcher::DockerLauncher>(std::move(*host), p.runner);
  std::shared_ptr<const agent::launcher::Launcher> launches;
  if (options.client)
    launches = std::make_shared<const agent::launcher::NoContainers>(docker, p.cannot_launch.value_or(""));
  else
    launches = std::make_shared<const agent::launcher::SharedListing>(docker, ctx.clock);
  return LaunchSide{std::make_shared<const core::RegistrySet>(p.registries), std::move(launches),
                    std::make_shared<launchtelemetry::DockerLaunchTelemetry>(p.runner, ctx.clock)};
}

// What a served peer connection uses. Its local control has a registry
// set, launcher and launch telemetry of its own, so the statistics of
// requests relayed from other agents are sampled apart from the website's.
Result<std::shared_ptr<const daemon::PeerServeContext>> build_peer_serving(
    const core::Context& ctx, const RunOptions& options, const Tuning& tuning, const Prepared& p, const Built& b,
    const agent::pins::PinStore& pins, std::shared_ptr<agent::cluster::RankService> ranks) {
  auto side = launch_side(ctx, options, p);
  if (!side) return fail(std::move(side.error()));
  return std::make_shared<const daemon::PeerServeContext>(daemon::PeerServeContext{
      .pins = pins,
      .reply_wait = tuning.peer.reply_wait,
      .identity = *p.identity,
      .fleet = b.fleet,
      .ranks = std::move(ranks),
      .local_control = agent::control::LocalControl(side->registries, side->launcher, p.cannot_launch,
                                                    b.accelerator, side->telemetry),
      .peer_port = protocol::kPeerPort,
      .env = ctx.env,
      .blocking = &b.runtime->blocking(),
      .dial = tuning.peer.dial,
      .hello_wait = tuning.peer.hello,
      .log = p.log,
  });
}

// What every browser session reads, with a third registry set, launcher and
// telemetry; the control relay goes over a copy of the pin store, and
// copies share the one thread that waits for its lock.
Result<std::shared_ptr<const daemon::AgentState>> build_sessions(
    const core::Context& ctx, const RunOptions& options, const Prepared& p, const Built& b,
    const agent::pins::PinStore& pins, std::shared_ptr<agent::joining::JoinWindow> join_window,
    std::shared_ptr<agent::session::ClusterControl> cluster, std::shared_ptr<daemon::AcceptingPort> accepting) {
  auto side = launch_side(ctx, options, p);
  if (!side) return fail(std::move(side.error()));
  auto relay = std::make_shared<agent::peer::control::ControlDriver>(pins, *p.identity, b.fleet,
                                                                     protocol::kPeerPort, ctx.env);
  return std::make_shared<const daemon::AgentState>(daemon::AgentState{
      .registries = std::move(side->registries),
      .token = p.token,
      .accelerator = b.accelerator,
      .can_launch_reason = p.cannot_launch,
      .launcher = std::move(side->launcher),
      .events = b.events,
      .join_window = std::move(join_window),
      .fleet = b.fleet,
      .cluster = std::move(cluster),
      .telemetry = std::move(side->telemetry),
      .relay = std::move(relay),
      .port = options.port,
      .dev_origins = options.dev_origins,
      .clock = ctx.clock,
      .accepting_port = std::move(accepting),
  });
}

// Build the shared objects: the runtime, then everything its tasks and the
// sessions share, then the cluster supervision, which starts at once.
Result<Built> build_shared(const core::Context& ctx, const RunOptions& options, const Tuning& tuning,
                           const Prepared& p) {
  auto started = daemon::Runtime::start(daemon::Runtime::kWorkerThreads, daemon::Runtime::kBlockingThreads, p.log);
  if (!started) return fail(std::move(started.error()));
  Built b;
  b.runtime = std::move(*started);
  b.accelerator = agent::telemetry::accelerator_name(*p.runner).value_or("");
  const agent::pins::PinStore pins(ctx.files, p.state_dir);
  auto join_window = std::make_shared<agent::joining::JoinWindow>(ctx.clock);
  auto alerts = std::make_shared<agent::fleet::AlertBoard>(
      [events = b.events](protocol::msg::FleetEvent event) { daemon::publish(events, std::move(event)); });
  auto fleet = build_fleet(ctx, options, tuning, p, pins, b.accelerator, alerts);
  if (!fleet) return fail(std::move(fleet.error()));
  b.fleet = std::move(*fleet);

  auto ranks = build_rank_service(ctx, p);
  if (!ranks) return fail(std::move(ranks.error()));
  // A cluster an earlier run started still runs: its ranks are the engine.
  auto record = std::make_shared<const agent::clusterdriver::RecordFile>(ctx.files, p.state_dir);
  auto resumed = record->resume();
  if (resumed.line) core::io::write_out(p.log, *resumed.line);
  auto ceremony = std::make_shared<const peertransport::PeerTransport>(
      p.identity, pins, agent::peer::SelfIntro::make(ctx.env, !p.cannot_launch.has_value(), b.accelerator),
      std::shared_ptr<agent::fleet::Contacts>(b.fleet, &b.fleet->contacts()));
  auto cluster = std::make_shared<agent::clusterdriver::ClusterDriver>(agent::clusterdriver::DriverParts{
      .fleet = b.fleet,
      .rank_service = *ranks,
      .transport = ceremony,
      .blocking = &b.runtime->blocking(),
      .unanswered = tuning.unanswered_rank,
      .contacts = std::shared_ptr<const agent::fleet::Contacts>(b.fleet, &b.fleet->contacts()),
      .now = [&clock = ctx.clock] { return clock.now(); },
      .record = std::move(record),
      .resumed = std::move(resumed.cluster),
      .log = p.log,
      .unix_now = [&clock = ctx.clock] { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_seconds())); },
      .alerts = alerts,
      .self = b.fleet->self_id(),
      .unreadable_record = std::move(resumed.unreadable)});
  b.cluster = cluster;

  auto serving = build_peer_serving(ctx, options, tuning, p, b, pins, *ranks);
  if (!serving) return fail(std::move(serving.error()));
  b.serving = std::move(*serving);
  // The peer listener stores its port where the sessions read it.
  auto accepting = daemon::not_accepting();
  auto sessions = build_sessions(ctx, options, p, b, pins, join_window, cluster, accepting);
  if (!sessions) return fail(std::move(sessions.error()));
  b.sessions = std::move(*sessions);
  const auto name = agent::discovery::local_display_name(ctx.env);
  b.peers = daemon::PeerWork{
      .pins = pins,
      .accelerator = b.accelerator,
      .fleet = b.fleet,
      .identity = p.identity,
      .events = b.events,
      .join_window = join_window,
      .port = protocol::kPeerPort,
      .env = ctx.env,
      .joins = std::make_shared<const daemon::JoinResponderContext>(daemon::JoinResponderContext{
          .window = join_window, .pins = pins, .identity = *p.identity, .name = name, .clock = ctx.clock,
          .log = p.log}),
      .accepting = std::move(accepting)};

  daemon::spawn_supervise_loop(b.runtime->executor(), cluster, p.log, tuning.tasks.supervise);
  return b;
}

// The browser listener and the ctrl-c handler, both absent with
// --no-browser.
struct Bound {
  std::optional<tcp::acceptor> listener;
  std::shared_ptr<Interrupt> interrupt;
};

// Bind and announce: the browser port, then the banners, which say it is
// taken.
Result<Bound> bind_and_announce(const core::Context& ctx, const RunOptions& options, const Prepared& p,
                                const Built& b) {
  Bound bound;
  if (!options.no_browser) {
    auto listener = agent::server::bind_browser_listener(b.runtime->io().get_executor(), options.port);
    if (!listener) return fail(std::move(listener.error()));
    bound.listener.emplace(std::move(*listener));
    bound.interrupt = std::make_shared<Interrupt>(b.runtime->io().get_executor());
  }
  BannerFacts facts{.options = options,
                    .can_launch_reason = p.cannot_launch,
                    .token = p.token,
                    .to_terminal = ::isatty(::fileno(p.log)) == 1,
                    .config_dir = std::nullopt};
  if (auto dir = ctx.env.get("NIMBRELCTL_CONFIG_DIR"); dir && !core::io::trim_white_space(*dir).empty())
    facts.config_dir = std::string(*dir);
  core::io::write_out(p.log, banners(facts));
  return bound;
}

asio::awaitable<void> shutdown_on_ctrl_c(std::shared_ptr<Interrupt> interrupt) { co_await interrupt->wait(); }

// Starts the background work and serves the browser channel until ctrl-c
// (forever with --no-browser). Discovery is optional: the agent goes on
// without it when the responder fails. The server's failure comes under
// "the agent listener stopped unexpectedly".
asio::awaitable<Status> serve_until_ctrl_c(const core::Context& ctx, const RunOptions& options, const Tuning& tuning,
                                           const Prepared& p, Built& b, Bound& bound) {
  std::optional<daemon::Discovery> discovery;
  if (options.no_discovery) {
    core::io::write_out(p.log, "discovery disabled; add peers with `nimbrelctl peer add <host>`\n");
  } else if (auto mdns = agent::discovery::MdnsDiscovery::start(tuning.mdns); !mdns) {
    core::io::write_out(p.log, fmt::format("discovery unavailable: {}\n", mdns.error().message()));
  } else {
    discovery = daemon::Discovery{.advertiser = *mdns, .browser = *mdns};
  }
  daemon::Runtime& runtime = *b.runtime;
  daemon::spawn_peer_work(runtime, std::move(*b.peers), b.serving, p.log, tuning.peer);

  // This node's mDNS record, then the housekeeping. The discovery loop
  // waits on its channel for as long as the browse runs; the shutdown must
  // not wait for it.
  auto beacon = daemon::own_beacon(agent::discovery::local_display_name(ctx.env), p.ip_addresses, b.accelerator,
                                   b.fleet->self_id(), protocol::kPeerPort, !p.cannot_launch.has_value());
  auto discovery_stop = std::make_shared<daemon::DiscoveryStop>();
  daemon::spawn_all(runtime, b.fleet, b.events, std::move(discovery), std::move(beacon), p.log, discovery_stop,
                    tuning.tasks);

  if (!bound.listener) {
    // Peer channel only: nothing to serve and no interrupt handler, so
    // ctrl-c ends the process the system's way.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Status{};
  }
  const agent::server::Executors executors{runtime.io().get_executor(), runtime.blocking(),
                                           [&runtime] { return runtime.next_loop(); }};
  Status served = co_await agent::server::serve(*bound.listener, executors, b.sessions,
                                                shutdown_on_ctrl_c(bound.interrupt), p.log, tuning.server);
  discovery_stop->stop();
  // A prepare that waits for its commit holds its machines for minutes;
  // nobody can commit it once this agent is gone.
  co_await b.cluster->release_at_shutdown();
  if (!served) co_return fail(std::move(served.error()).context("the agent listener stopped unexpectedly"));
  co_return Status{};
}

// Serve, then take the agent down: the loop's tasks go first, and nothing
// is torn down while blocking work still uses it.
Status serve(const core::Context& ctx, const RunOptions& options, const Tuning& tuning, const Prepared& p, Built& b,
             Bound bound) {
  Status outcome = b.runtime->block_on(serve_until_ctrl_c(ctx, options, tuning, p, b, bound));
  // Stopping the loop cancels every task still running: the sessions and
  // the background work.
  if (!b.runtime->stop(tuning.blocking_grace)) {
    // A blocking job (a docker command can run for half an hour) still uses
    // what the agent built; nothing may be torn down under it.
    if (!outcome) core::io::write_out(p.log, outcome.error().render());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(outcome ? 0 : 1);
  }
  bound.listener.reset();
  bound.interrupt.reset();
  // The tasks go with the loop. `b` still holds a sender then, so the
  // channel does not close under receivers that are being torn down.
  b.runtime.reset();
  return outcome;
}

}  // namespace

Status run_agent(const core::Context& ctx, const RunOptions& options, const Tuning& tuning) {
#ifdef __GLIBC__
  // glibc gives every thread that allocates an arena of its own, up to
  // eight per core, and each keeps a couple of hundred kilobytes of freed
  // pages. The agent's thirty-odd threads allocate little and seldom: four
  // arenas serve hundreds of busy sessions as fast, and keep an idle agent
  // with paired peers a few megabytes smaller. Set before any thread starts.
  mallopt(M_ARENA_MAX, 4);
#endif
  auto prepared = open_state(ctx, options);
  if (!prepared) return fail(std::move(prepared.error()));
  if (Status learned = learn_machine(ctx, options, tuning, *prepared); !learned) return learned;
  auto built = build_shared(ctx, options, tuning, *prepared);
  if (!built) return fail(std::move(built.error()));
  auto bound = bind_and_announce(ctx, options, *prepared, *built);
  if (!bound) return fail(std::move(bound.error()));
  // A moved-from listener keeps its strand of the loop: take it out whole,
  // so that nothing here holds the loop's objects past the runtime.
  return serve(ctx, options, tuning, *prepared, *built, std::exchange(*bound, Bound{}));
}

}  // namespace nimbrel::cli::agentrun
