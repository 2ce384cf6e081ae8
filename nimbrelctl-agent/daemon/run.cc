#include "nimbrelctl-agent/daemon/run.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/clusterdriver/driver.h"
#include "nimbrelctl-agent/control.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fabric/linux.h"
#include "nimbrelctl-agent/peer/control.h"
#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/rankservice.h"
#include "nimbrelctl-agent/rendezvous.h"
#include "nimbrelctl-agent/statefiles.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/launcher/docker.h"
#include "nimbrelctl-agent/launcher/shared.h"
#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-agent/peer/cluster.h"
#include "nimbrelctl-agent/telemetry/device.h"
#include "nimbrelctl-agent/token.h"
#include "nimbrelctl-core/docker/quote.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/registryset.h"
#include "nimbrelctl-core/statedir.h"

namespace nimbrel::agent::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string_view link_label(protocol::LinkClass link) {
  switch (link) {
    case protocol::LinkClass::Roce:
      return "RoCE";
    case protocol::LinkClass::InfiniBand:
      return "InfiniBand";
    case protocol::LinkClass::Ethernet:
      return "Ethernet";
    case protocol::LinkClass::Wireless:
      return "Wi-Fi";
    case protocol::LinkClass::Virtual:
      return "virtual";
    case protocol::LinkClass::Loopback:
      return "loopback";
    case protocol::LinkClass::Unverified:
      break;
  }
  return "link unverified";
}

// The shared services of the context as shared references, for the objects
// that hold them so; the context outlives the agent.
template <class T>
std::shared_ptr<const T> borrowed(const T& service) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), &service);
}

// One holder's own means of launching: the registry set, the docker
// launcher over the model cache, and the launch telemetry. A control node's
// launcher never runs docker.
struct LaunchSide {
  std::shared_ptr<const core::RegistrySet> registries;
  std::shared_ptr<const launcher::Launcher> launcher;
  std::shared_ptr<launchstats::LaunchTelemetry> telemetry;
  control::LocalControl control;
};

Result<LaunchSide> local_control(const core::Context& ctx, const std::filesystem::path& state_dir,
                                 const std::shared_ptr<const core::io::ProcessRunner>& runner,
                                 const std::optional<std::string>& reason, const std::string& accelerator,
                                 bool client) {
  auto registries = core::load_registry_set(ctx.files, state_dir);
  if (!registries) return fail(std::move(registries.error()));
  auto host = core::host_snapshot(ctx.env);
  if (!host) return fail(std::move(host.error()));
  auto shared_registries = std::make_shared<const core::RegistrySet>(std::move(*registries));
  auto docker = std::make_shared<const launcher::DockerLauncher>(std::move(*host), runner);
  std::shared_ptr<const launcher::Launcher> launches;
  if (client)
    launches = std::make_shared<const launcher::NoContainers>(docker, reason.value_or(""));
  else
    launches = std::make_shared<const launcher::SharedListing>(docker, ctx.clock);
  auto telemetry = std::make_shared<launchstats::DockerLaunchTelemetry>(runner, ctx.clock);
  control::LocalControl control(shared_registries, launches, reason, accelerator, telemetry);
  return LaunchSide{shared_registries, launches, telemetry, std::move(control)};
}

void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::optional<std::string> can_launch_reason(bool client, const core::io::ProcessRunner& runner,
                                             const core::io::RunLimits& probe_limits) {
  if (client) return std::string(kClientModeReason);
  auto probe = runner.run_bounded(fleet::vitals::docker_probe_argv(), probe_limits);
  if (!probe) {
    // A docker that started and then hung did answer something: that its
    // daemon does not respond.
    if (probe.error().has_kind(ErrorKind::TimedOut))
      return fmt::format("the docker daemon did not answer: {}", probe.error().message());
    return fmt::format("docker is not available: {}", probe.error().message());
  }
  if (probe->code != 0)
    return fmt::format("the docker daemon did not answer: {}", core::io::trim_white_space(probe->stderr));
  return std::nullopt;
}

std::string address_line(const Result<std::vector<protocol::NodeAddress>>& addresses) {
  if (!addresses)
    return fmt::format(
        "could not read this machine's network interfaces: {} — clustering is off until that is fixed; run "
        "`nimbrelctl doctor`",
        addresses.error().joined(": "));
  if (addresses->empty()) return "no usable network link — this agent cannot take part in a cluster";
  const protocol::NodeAddress& best = addresses->front();
  return fmt::format("cluster address: {} ({})", best.addr, link_label(best.link_class));
}

std::string banners(const BannerFacts& facts) {
  const RunOptions& o = facts.options;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  if (o.no_browser)
    line("nimbrelctl agent running (peer channel only, no browser port)");
  else
    line(fmt::format("nimbrelctl agent listening on 127.0.0.1:{}", o.port));

  if (o.client) {
    line("mode: control only — this agent will not run a model");
  } else if (!facts.can_launch_reason) {
    line("docker: ok");
  } else {
    line(fmt::format("docker: unavailable — {}", *facts.can_launch_reason));
    line("  this agent can list and inspect recipes but not launch them");
  }
  if (o.dev_origins) line("accepting development origins — do not leave this on");

  line("");
  if (facts.token) {
    line("pairing token (paste into the website once):");
    if (facts.to_terminal) {
      line(fmt::format("  {}", *facts.token));
    } else {
      std::string command = "nimbrelctl agent token";
      if (facts.config_dir)
        command = fmt::format("nimbrelctl --config-dir {} agent token", core::docker::shell_quote(*facts.config_dir));
      line("  not shown here: this output is not a terminal and may be kept in a log.");
      line(fmt::format("  Print it with:  {}", command));
    }
  } else {
    line("browser channel disabled (--no-browser); no pairing token was created.");
    line("This node is reachable by its paired peers over the peer channel.");
  }
  line("");

  if (o.client) {
    line("This agent does not talk to Docker and cannot start a container.");
    line("It can discover machines, pair with them, and watch what they are doing.");
  } else {
    line("This agent talks to Docker. On Linux, membership of the `docker` group is");
    line("root-equivalent, so anything that can drive this agent can do what you can.");
  }
  line("Stop it with ctrl-c when you are done.");
  line("");
  return out;
}

Result<tcp::acceptor> bind_browser_listener(const asio::any_io_executor& io, std::uint16_t port) {
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  tcp::acceptor listener(asio::make_strand(io));
  error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(Error::from_errno(ec.value())
                    .context(fmt::format(
                        "could not bind 127.0.0.1:{} — an agent is already listening there.\n"
                        "  If you meant to upgrade it, `nimbrelctl agent install` now replaces\n"
                        "  a running service in place. If you started one by hand, stop that\n"
                        "  process first, or pass `--port` to run a second one alongside it.",
                        port)));
  listener.local_endpoint(ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return listener;
}

Interrupt::Interrupt(const asio::any_io_executor& io) : signals_(io) {
  error_code ec;
  signals_.add(SIGINT, ec);
  installed_ = !ec;
}

asio::awaitable<void> Interrupt::wait() {
  // Without the handler nobody could ever stop the server: stop it now.
  if (!installed_) co_return;
  co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> shutdown_on_ctrl_c(std::shared_ptr<Interrupt> interrupt) { co_await interrupt->wait(); }

asio::awaitable<Status> run_daemon(Daemon& daemon, Runtime& runtime, std::FILE* log, const Tuning& tuning) {
  // 1. Discovery; the agent goes on without it when the responder fails.
  std::optional<Discovery> discovery;
  if (daemon.options.no_discovery) {
    print(log, "discovery disabled; add peers with `nimbrelctl peer add <host>`\n");
  } else if (auto mdns = discovery::MdnsDiscovery::start(tuning.mdns); !mdns) {
    print(log, fmt::format("discovery unavailable: {}\n", mdns.error().message()));
  } else {
    discovery = Discovery{.advertiser = *mdns, .browser = *mdns};
  }

  // 2. The peer listener and the peer poll.
  spawn_peer_work(runtime,
                  PeerWork{.pins = daemon.pins,
                           .accelerator = daemon.accelerator,
                           .fleet = daemon.fleet,
                           .identity = daemon.identity,
                           .events = daemon.events,
                           .ranks = daemon.ranks,
                           .join_window = daemon.join_window,
                           .peer_control = *daemon.peer_control,
                           .port = protocol::kPeerPort,
                           .env = daemon.env,
                           .joins = daemon.joins,
                           .accepting = daemon.state->accepting_port},
                  log, tuning.peer);

  // 3, 4. This node's mDNS record and the housekeeping.
  discovery::Beacon beacon =
      own_beacon(discovery::local_display_name(daemon.env), daemon.ip_addresses, daemon.accelerator,
                 daemon.fleet->self_id(), protocol::kPeerPort, !daemon.can_launch_reason.has_value());
  spawn_all(runtime, daemon.fleet, daemon.events, std::move(discovery), std::move(beacon), log, daemon.discovery_stop,
            tuning.tasks);

  // 5. The browser channel.
  if (!daemon.listener) {
    // Peer channel only: nothing to serve and no interrupt handler, so
    // ctrl-c ends the process the system's way.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Status{};
  }
  const server::Executors executors{runtime.io().get_executor(), runtime.blocking(),
                                    [&runtime] { return runtime.next_loop(); }};
  auto ctrl_c = shutdown_on_ctrl_c(daemon.interrupt);
  Status served = co_await server::serve(*daemon.listener, executors, daemon.state, std::move(ctrl_c), log,
                                         tuning.server);
  // The discovery loop waits on its channel for as long as the browse runs;
  // the shutdown must not wait for it.
  daemon.discovery_stop->stop();
  if (!served) co_return fail(std::move(served.error()).context("the agent listener stopped unexpectedly"));
  co_return Status{};
}

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(Error::from_errno(errno).context("reading the open-file limit"));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return fail(Error::from_errno(errno).context("raising the open-file limit"));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

Status agent_run(const core::Context& ctx, const RunOptions& options, const Tuning& tuning) {
  // 0. Every descriptor the system allows: a flood of connections must meet
  // the listeners' own bounds, not this process's soft limit. An agent
  // that cannot raise it runs on with the limit it has.
  (void)raise_descriptor_limit();

  // 1. Everything below is written to the log file from the start.
  if (options.log_file)
    if (Status redirected = core::platform::redirect_stdio(*options.log_file); !redirected) return redirected;
  std::FILE* log = ctx.err;

  // 2. State directory.
  auto state_dir = ctx.state_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  if (Status writable = core::ensure_writable_dir(*state_dir); !writable) return writable;
  if (Status private_dir = statefiles::refuse_writable_by_others(*state_dir); !private_dir) return private_dir;
  // A directory that cannot be listed here fails the steps below with a
  // clearer word; what is left over only takes space.
  (void)core::io::remove_abandoned_temporaries(*state_dir);

  // 3. Browser token.
  std::optional<std::string> token;
  if (!options.no_browser) {
    auto loaded = token::load_or_create(*state_dir);
    if (!loaded) return fail(std::move(loaded.error()));
    token = std::move(*loaded);
  }

  // 4. One runner for every child process of the agent.
  const auto runner = borrowed(ctx.runner);

  // 5. Whether this node can launch.
  const std::optional<std::string> reason = can_launch_reason(options.client, *runner, tuning.docker_probe);

  // 6. Node identity.
  auto loaded_identity = identity::Identity::load_or_create(*state_dir);
  if (!loaded_identity) return fail(std::move(loaded_identity.error()));
  const auto node_identity = std::make_shared<const identity::Identity>(std::move(*loaded_identity));

  // 7. Address inventory: an error counts as no addresses.
  const auto inventory = fabric::local_reachable_addresses(*runner);
  std::vector<protocol::NodeAddress> addresses = inventory ? *inventory : std::vector<protocol::NodeAddress>{};
  std::vector<std::string> ip_addresses;
  for (const auto& address : addresses) {
    error_code ec;
    asio::ip::make_address(address.addr, ec);
    if (!ec) ip_addresses.push_back(address.addr);
  }

  // 8, 9.
  print(log, fmt::format("node identity: {}\n", node_identity->node_id().short_form()));
  print(log, address_line(inventory) + "\n");

  // 10, 11. Free disk is measured where models land, or at the root.
  auto system_vitals = std::make_shared<const fleet::SystemVitals>(
      runner, fleet::disk_path(core::platform::cache_base(ctx.env)), ctx.clock, ctx.files, telemetry::meminfo::kPath,
      options.client ? fleet::DockerProbe::Never : fleet::DockerProbe::Ask);
  print(log, telemetry::capabilities_line(system_vitals->caps()) + "\n");
  auto vitals = std::make_shared<const fleet::SharedVitals>(system_vitals, ctx.clock);

  // 12. Runtime.
  auto started = Runtime::start(Runtime::kWorkerThreads, Runtime::kBlockingThreads, log);
  if (!started) return fail(std::move(started.error()));
  std::unique_ptr<Runtime> runtime = std::move(*started);

  // 13.
  std::string accelerator = telemetry::accelerator_name(*runner).value_or("");

  // 14, 15.
  const pins::PinStore pin_store(*state_dir);
  auto join_window = std::make_shared<joining::JoinWindow>(ctx.clock);

  // 16. The fleet owns a second load of the same identity.
  auto fleet_identity = identity::Identity::load_or_create(*state_dir);
  if (!fleet_identity) return fail(std::move(fleet_identity.error()));
  // A control node runs nothing, so it never asks docker what runs.
  std::shared_ptr<const fleet::RunningSource> running;
  if (!options.client)
    running = std::make_shared<const fleet::SharedRunning>(std::make_shared<const fleet::DockerRunning>(runner),
                                                           ctx.clock);
  auto local_fleet = std::make_shared<fleet::LocalFleet>(
      fleet::LocalFleet(pin_store, addresses, reason.value_or(""), !reason.has_value(), accelerator,
                        discovery::local_display_name(ctx.env), std::move(*fleet_identity), ctx.clock)
          .with_vitals(vitals)
          .with_running(std::move(running))
          .with_pairing(std::make_shared<const peer::join::Joiner>(pin_store, *node_identity,
                                                                   discovery::local_display_name(ctx.env)))
          .with_sighting_life(tuning.sighting_life));

  // 17. No receiver until a session subscribes.
  FleetEvents events = events::channel<protocol::msg::ServerMsg>(events::kFleetEventCapacity);

  // 18. The rank service, over a registry set and model cache root of its
  // own and the RDMA devices of each interface.
  auto rank_registries = core::load_registry_set(ctx.files, *state_dir);
  if (!rank_registries) return fail(std::move(rank_registries.error()));
  auto rank_host = core::host_snapshot(ctx.env);
  if (!rank_host) return fail(std::move(rank_host.error()));
  std::shared_ptr<cluster::RankService> ranks = std::make_shared<rankservice::DockerRankService>(
      rankservice::Inputs{.registries = std::move(*rank_registries),
                          .host = std::move(*rank_host),
                          .addresses = addresses,
                          .cannot_launch = reason,
                          .profiles = core::docker::builtin_profiles(),
                          .runner = runner,
                          .reachability = std::make_shared<const rendezvous::TcpProbe>(),
                          .rdma_devices = fabric::on_linux::rdma_devices_by_interface()},
      ctx.clock);

  // 19, 20. The ceremony transport and the cluster driver.
  auto ceremony_transport = std::make_shared<const peer::PeerTransport>(
      node_identity, pin_store, peer::SelfIntro::make(ctx.env, !reason.has_value(), accelerator));
  auto cluster_driver = std::make_shared<clusterdriver::ClusterDriver>(
      clusterdriver::DriverParts{.fleet = local_fleet,
                                 .rank_service = ranks,
                                 .transport = ceremony_transport,
                                 .blocking = &runtime->blocking()});

  // 21. Local control for requests relayed from other agents: a registry
  // set, launcher and launch telemetry of its own, so its statistics are
  // sampled apart from the website's.
  auto peer_side = local_control(ctx, *state_dir, runner, reason, accelerator, options.client);
  if (!peer_side) return fail(std::move(peer_side.error()));
  auto peer_control = std::make_shared<const control::LocalControl>(std::move(peer_side->control));

  // 22. The browser sessions' state, with a third set of the same.
  auto sessions_side = local_control(ctx, *state_dir, runner, reason, accelerator, options.client);
  if (!sessions_side) return fail(std::move(sessions_side.error()));
  // The control relay, over a copy of the pin store: copies share the one
  // thread that waits for its lock.
  auto relay = std::make_shared<peer::control::ControlDriver>(pin_store, *node_identity, local_fleet,
                                                              protocol::kPeerPort, ctx.env);
  auto state = std::make_shared<const AgentState>(AgentState{
      .registries = std::move(sessions_side->registries),
      .token = token,
      .accelerator = accelerator,
      .can_launch_reason = reason,
      .launcher = std::move(sessions_side->launcher),
      .events = events,
      .join_window = join_window,
      .fleet = local_fleet,
      .cluster = cluster_driver,
      .telemetry = std::move(sessions_side->telemetry),
      .relay = std::move(relay),
      .port = options.port,
      .dev_origins = options.dev_origins,
      .clock = &ctx.clock,
      .accepting_port = not_accepting(),
  });

  // 23. The cluster supervision.
  spawn_supervise_loop(runtime->executor(), state->cluster, events, log, tuning.tasks.supervise);

  // 24. Listener and banners.
  std::optional<tcp::acceptor> listener;
  std::shared_ptr<Interrupt> interrupt;
  if (!options.no_browser) {
    auto bound = bind_browser_listener(runtime->io().get_executor(), options.port);
    if (!bound) return fail(std::move(bound.error()));
    listener.emplace(std::move(*bound));
    interrupt = std::make_shared<Interrupt>(runtime->io().get_executor());
  }
  BannerFacts facts{.options = options,
                    .can_launch_reason = reason,
                    .token = token,
                    .to_terminal = ::isatty(::fileno(log)) == 1,
                    .config_dir = std::nullopt};
  if (auto dir = ctx.env.get("NIMBRELCTL_CONFIG_DIR"); dir && !core::io::trim_white_space(*dir).empty())
    facts.config_dir = std::string(*dir);
  print(log, banners(facts));

  // 25. Serve until ctrl-c.
  Daemon daemon{.options = options,
                // A moved-from optional stays engaged: take the listener out,
                // so that nothing here keeps the loop's objects past it.
                .listener = std::exchange(listener, std::nullopt),
                .interrupt = std::move(interrupt),
                .pins = pin_store,
                .accelerator = accelerator,
                .ip_addresses = std::move(ip_addresses),
                .can_launch_reason = reason,
                .fleet = local_fleet,
                .identity = node_identity,
                .events = events,
                .join_window = join_window,
                .joins = std::make_shared<const JoinResponderContext>(JoinResponderContext{
                    .window = join_window,
                    .pins = pin_store,
                    .identity = *node_identity,
                    .name = discovery::local_display_name(ctx.env),
                    .clock = ctx.clock,
                    .log = log}),
                .ranks = std::move(ranks),
                .peer_control = peer_control,
                .state = state,
                .env = ctx.env};
  Status outcome = runtime->block_on(run_daemon(daemon, *runtime, log, tuning));

  // Stopping the loop cancels every task still running: the sessions and
  // the background work.
  if (!runtime->stop(tuning.blocking_grace)) {
    // A blocking job (a docker command can run for half an hour) still uses
    // what the agent built; nothing may be torn down under it.
    if (!outcome) print(log, outcome.error().render());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(outcome ? 0 : 1);
  }
  daemon.listener.reset();
  daemon.interrupt.reset();
  // The tasks go with the loop. This function still holds a sender then, so
  // the channel does not close under receivers that are being torn down.
  runtime.reset();
  return outcome;
}

}  // namespace nimbrel::agent::daemon
