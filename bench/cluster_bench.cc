// An 8-rank launch as the head's cluster driver makes it: the prepare
// ceremony and the commit, in one process. This node's rank goes through a
// docker rank service directly; each of the seven others through a docker
// rank service behind the agent's own peer service at 127.0.0.2 to
// 127.0.0.8 port 34334, reached over real links by the peer transport. Each
// of those samples its vitals for every hello as a real agent does, from
// the system's tools (the fake nvidia-smi and docker of tests/fakes first
// on PATH). The rank service's docker client is scripted, so containers
// start at once, and the settle time is 0: what is measured is the ceremony
// itself. Run it in a network namespace of its own (`unshare -n`), where
// nothing else holds port 34334.
//
// Beside it, from the same run, the cost of the 21 remote steps alone (7
// prepares, 7 commits, 7 liveness checks): 21 links opened the same way
// (TCP, TLS, hellos) and closed without a request. The goal is a ceremony
// within 500 ms once containers start at once.
//
// And its floor, also from the same run: one rank's prepare and commit on
// their own (machine 2's, through the same transport, under an epoch of
// their own), times the eight ranks the ceremony takes one after another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/clusterdriver/driver.h"
#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/remote_registries.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl/peertransport.h"
#include "nimbrelctl/rankservice.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/nimbrelctl-agent/daemon/serving.h"
#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/nimbrelctl/ceremony_peers.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent = nimbrel::agent;
namespace protocol = nimbrel::protocol;
using agent::identity::Identity;
using agent::pins::PinStore;
using nimbrel::testing::PinnedOpener;
using Clock = std::chrono::steady_clock;

// The real files, for the whole run: the pin stores and vitals built here
// keep a reference to it.
const nimbrel::core::io::StdFileSystem real_files;

constexpr int kRanks = 8;

constexpr const char* kRecipe =
    "model: org/octo-model\n"
    "container: img:1\n"
    "runtime: nimbrel\n"
    "min_nodes: 8\n"
    "max_nodes: 8\n"
    "defaults:\n"
    "  port: 8000\n";

struct StateDir {
  fs::path path;
  StateDir() {
    char tmpl[] = "/tmp/nimbrel-cluster-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Answers final : public agent::rendezvous::Reachability {
 public:
  bool answers(std::string_view, std::uint16_t) const override { return true; }
};

std::string loopback(int i) { return fmt::format("127.0.0.{}", i + 1); }

// One machine: its key, its pins, its rank service over a scripted docker.
struct Machine {
  Identity id = Identity::generate();
  StateDir dir;
  PinStore pins{real_files, dir.path};
  std::shared_ptr<nimbrel::testing::ScriptedRunner> docker = std::make_shared<nimbrel::testing::ScriptedRunner>();
  std::shared_ptr<nimbrel::cli::rankservice::DockerRankService> ranks;
};

// Machine `i`'s peer service, as `agent run` starts it, on `runtime`.
std::shared_ptr<agent::daemon::AcceptingPort> serve_peers(agent::daemon::Runtime& runtime, const Machine& m, int i,
                                                          const nimbrel::core::io::Clock& clock, std::FILE* log) {
  auto runner = std::make_shared<const nimbrel::core::io::StdProcessRunner>();
  auto system = std::make_shared<const agent::fleet::SystemVitals>(runner, m.dir.path, clock, real_files);
  auto fleet = std::make_shared<agent::fleet::LocalFleet>(
      agent::fleet::LocalFleet(m.pins, {}, "", true, "GB10", protocol::DisplayName(fmt::format("spark-{}", i + 1)),
                               m.id, clock)
          .with_vitals(std::make_shared<const agent::fleet::SharedVitals>(system, clock)));
  auto accepting = agent::daemon::not_accepting();
  auto work = std::make_shared<const agent::daemon::PeerWork>(agent::daemon::PeerWork{
      .pins = m.pins,
      .accelerator = "GB10",
      .fleet = fleet,
      .identity = std::make_shared<const Identity>(m.id),
      .events = agent::events::channel<protocol::msg::ServerMsg>(agent::events::kFleetEventCapacity),
      .join_window = std::make_shared<agent::joining::JoinWindow>(clock),
      .port = protocol::kPeerPort,
      .env = {},
      .joins = nullptr,
      .accepting = accepting});
  // The poll tells the listener where the paired machines are, and their
  // greetings are never held to a stranger's budget; no poll runs here, and
  // every machine dials from a loopback address.
  std::vector<asio::ip::address> paired;
  for (int other = 0; other < kRanks; ++other) paired.push_back(asio::ip::make_address(loopback(other)));
  work->admission->keep_places_for(paired);
  agent::daemon::PeerTiming timing;
  timing.listen_on = asio::ip::make_address(loopback(i));
  asio::co_spawn(runtime.executor(),
                 agent::daemon::accept_peers(work,
                                             nimbrel::testing::serving_context(work->pins, *work->identity, work->fleet, m.ranks,
                                                                               runtime.blocking(), timing, work->port),
                                             log, timing),
                 asio::detached);
  return accepting;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failed = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run_for(std::chrono::seconds(60));
  if (failed) std::rethrow_exception(failed);
  if (!out) throw std::runtime_error("did not finish");
  return std::move(*out);
}

// One rank's prepare and commit alone, in milliseconds, then its stop
// (not timed); nothing when a step failed.
asio::awaitable<std::optional<double>> one_rank(const agent::clusterdriver::CeremonyTransport& transport,
                                                const agent::clusterdriver::ResolvedRank& rank, std::string epoch) {
  const auto& node = rank.assignment.node;
  const auto& at = *rank.target.peer;
  const auto begin = Clock::now();
  const auto reply = co_await transport.prepare(node, at, epoch, rank.assignment);
  if (!std::holds_alternative<agent::cluster::PrepareReply::Prepared>(reply.value)) co_return std::nullopt;
  const auto container = co_await transport.commit(node, at, epoch);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (!container) co_return std::nullopt;
  std::vector<agent::fleet::SocketAddress> addresses{at};
  const auto stopped = co_await transport.stop(node, std::move(addresses), *container);
  if (!stopped) co_return std::nullopt;
  co_return ms;
}

// The 21 remote steps' links, without their requests.
asio::awaitable<int> open_links(const PinnedOpener& opener, const std::vector<Machine>& machines) {
  int opened = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 1; i < kRanks; ++i) {
      agent::fleet::SocketAddress at(asio::ip::make_address(loopback(i)), protocol::kPeerPort);
      auto link = co_await opener.open(machines[i].id.node_id(), at);
      if (link) ++opened;
    }
  }
  co_return opened;
}

void PrepareAndCommitEightRanks(benchmark::State& state) {
  StateDir registry_dir;
  fs::create_directories(registry_dir.path / "lab" / "recipes");
  {
    std::FILE* f = std::fopen((registry_dir.path / "lab" / "recipes" / "octo.yaml").c_str(), "w");
    std::fputs(kRecipe, f);
    std::fclose(f);
  }
  nimbrel::core::RegistrySet registries;
  nimbrel::core::RemoteRegistry lab;
  lab.name = "lab";
  lab.url = "file:///srv/lab";
  lab.path = registry_dir.path / "lab";
  registries.remotes.push_back(std::move(lab).with_fs(std::make_shared<nimbrel::core::io::StdFileSystem>()));

  // The fakes answer as a GB10 with a running docker engine.
  const fs::path fakes = fs::path(NIMBREL_SOURCE_DIR) / "tests" / "fakes";
  const std::string path = fakes.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("NIMBREL_FAKE_GPU", "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W", 1);

  nimbrel::core::io::SystemClock clock;
  std::vector<Machine> machines(kRanks);
  auto fleet = std::make_shared<nimbrel::testing::ListedFleet>();
  for (int i = 0; i < kRanks; ++i) {
    Machine& m = machines[i];
    m.docker->answer("docker inspect", nimbrel::testing::exited(0, "true\n"));
    const protocol::NodeAddress addr{"eth0", loopback(i), 8, protocol::LinkClass::Roce, 200000, true};
    m.ranks = std::make_shared<nimbrel::cli::rankservice::DockerRankService>(
        nimbrel::cli::rankservice::Inputs{
            .registries = registries,
            .host = nimbrel::core::HostSnapshot{"/home/u", "/home/u/.cache/huggingface", {}, std::pair(1000u, 1000u)},
            .addresses = {addr},
            .cannot_launch = std::nullopt,
            .profiles = nimbrel::core::docker::builtin_profiles(),
            .runner = m.docker,
            .reachability = std::make_shared<Answers>(),
            .rdma_devices = {},
        },
        clock);

    protocol::NodeDescriptor d;
    d.id = m.id.node_id();
    d.name = protocol::DisplayName(fmt::format("spark-{}", i + 1));
    d.is_local = i == 0;
    d.pairing = protocol::PairingState::Paired;
    d.addresses = {addr};
    d.launchability = {true, ""};
    fleet->listing.push_back(d);
    if (i > 0) {
      nimbrel::testing::pin(machines[0].pins, m.id, d.name.str());
      nimbrel::testing::pin(m.pins, machines[0].id, "spark-1");
    }
  }

  auto started = agent::daemon::Runtime::start();
  if (!started) {
    state.SkipWithError("cannot start the runtime");
    return;
  }
  auto runtime = std::move(*started);
  std::FILE* log = std::fopen("/dev/null", "w");
  std::vector<std::shared_ptr<agent::daemon::AcceptingPort>> listening;
  for (int i = 1; i < kRanks; ++i) listening.push_back(serve_peers(*runtime, machines[i], i, clock, log));
  for (const auto& port : listening) {
    for (int wait = 0; wait < 500 && port->load() == 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (port->load() == 0) {
      state.SkipWithError("a peer listener did not start: is 34334 taken? Run in a network namespace of its own");
      (void)runtime->stop(std::chrono::seconds(2));
      std::fclose(log);
      return;
    }
  }

  auto opener = std::make_shared<PinnedOpener>(machines[0].id, machines[0].pins);
  auto transport = std::make_shared<nimbrel::cli::peertransport::PeerTransport>(opener);
  asio::io_context io;
  nimbrel::agent::BlockingPool pool(2);
  agent::clusterdriver::ClusterDriver driver(agent::clusterdriver::DriverParts{
      fleet, machines[0].ranks, transport, &pool, Clock::duration::zero(), protocol::kPeerPort, {}});
  const auto octo = *protocol::RecipeId::parse("octo");
  std::vector<protocol::NodeId> selection;
  for (const auto& m : machines) selection.push_back(m.id.node_id());
  // Machine 2's rank as the driver plans it, for the floor.
  const auto plan = agent::clusterdriver::resolve(
      *fleet, *machines[0].ranks, agent::clusterdriver::Selection{"octo", selection, selection[0], {}}, "floor");
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    (void)runtime->stop(std::chrono::seconds(2));
    std::fclose(log);
    return;
  }
  const agent::clusterdriver::ResolvedRank& remote_rank = plan->ranks.at(1);

  double ceremony_s = 0, steps_s = 0, rank_ms = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto prepared = run(io, driver.prepare(octo, selection, selection[0], {}));
    if (!prepared || !prepared->may_commit) {
      state.SkipWithError(prepared ? "a rank refused the prepare" : prepared.error().c_str());
      break;
    }
    auto started = run(io, driver.commit(prepared->epoch));
    const auto done = Clock::now();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    const double ceremony = std::chrono::duration<double>(done - begin).count();
    state.SetIterationTime(ceremony);

    // Not timed: the stop that frees the machines for the next round, and
    // the links alone, measured on their own clock.
    if (!run(io, driver.stop_cluster())) {
      state.SkipWithError("the stop failed");
      break;
    }
    const auto links_begin = Clock::now();
    const int opened = run(io, open_links(*opener, machines));
    steps_s += std::chrono::duration<double>(Clock::now() - links_begin).count();
    if (opened != 3 * (kRanks - 1)) {
      state.SkipWithError("a link did not open");
      break;
    }
    const auto epoch = agent::cluster::new_epoch();
    const auto alone = epoch ? run(io, one_rank(*transport, remote_rank, *epoch)) : std::nullopt;
    if (!alone) {
      state.SkipWithError("one rank's prepare and commit failed");
      break;
    }
    rank_ms += *alone;
    ceremony_s += ceremony;
    ++rounds;
  }
  if (rounds > 0) {
    const double ceremony_ms = 1000 * ceremony_s / static_cast<double>(rounds);
    state.counters["ceremony_ms"] = ceremony_ms;
    state.counters["steps21_ms"] = 1000 * steps_s / static_cast<double>(rounds);
    state.counters["ceremony_per_steps21"] = ceremony_s / steps_s;
    const double one_ms = rank_ms / static_cast<double>(rounds);
    state.counters["one_rank_ms"] = one_ms;
    state.counters["floor_ms"] = kRanks * one_ms;
    state.counters["floor_ratio"] = ceremony_ms / (kRanks * one_ms);
    fmt::print("{}-rank prepare and commit {:.1f} ms against its floor {:.1f} ms (one rank's prepare and commit "
               "{:.2f} ms x {}): {:.2f}x\n",
               kRanks, ceremony_ms, kRanks * one_ms, one_ms, kRanks, ceremony_ms / (kRanks * one_ms));
  }
  (void)pool.stop(std::chrono::seconds(2));
  (void)runtime->stop(std::chrono::seconds(2));
  std::fclose(log);
}

BENCHMARK(PrepareAndCommitEightRanks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
