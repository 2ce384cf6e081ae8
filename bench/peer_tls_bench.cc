// A paired caller's connect plus hello reply against the agent's real peer
// service, beside a bare OpenSSL server with the same settings answering
// the same bytes: the floor a peer connection can get near. An idle agent
// pays on both ends of a peer connection (it answers its peers' polls and
// dials each of them every poll period), so both ends are measured.
//
// The agent side is what `agent run` builds: the peer listener on its
// runtime, a fleet whose vitals come from the system's tools (the fake
// nvidia-smi and docker of tests/fakes first on PATH, so the child
// processes are real and nothing touches a real engine), and the pin store
// on disk. The floor is blocking OpenSSL: TLS 1.3, Ed25519 certificates
// both ways, the other end's key compared with one pin held in memory. The
// bare server reads the hello and writes the agent's own reply bytes; the
// bare client writes the agent dialler's hello bytes and reads the whole
// answer.
//
// Back to back (PeerHelloAgainstTheFloor): three sides, in interleaved
// rounds in one run, each dialling from this thread: the agent's dialler
// against the agent, the agent's dialler against the bare server, and the
// bare client against the bare server. Accepting side: connect plus hello
// reply p50 and p99, and CPU per accepted connection: the whole process and
// its reaped children, less the client's thread, for the agent; the bare
// server's thread for the floor. Goals: p50 within 3x the floor, CPU within
// 2x. Dialling side: this thread's CPU per connection, the agent's dialler
// against the bare client, both talking to the bare server. Here one vitals
// sample serves every connection of a second.
//
// Poll-shaped (PolledPeerHelloAgainstTheFloors): connections spaced past a
// vitals sample's life, as a real poll's are, so that each one waits for a
// sample of its own; beside bare OpenSSL, and bare OpenSSL that also runs
// the two tools of a sample side by side. Goal: p50 within 1.5x the second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/telemetry/nvidia.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "bench/bare_tls.h"
#include "tests/nimbrelctl-agent/daemon/serving.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent = nimbrel::agent;
namespace peer = nimbrel::agent::peer;
namespace protocol = nimbrel::protocol;
using agent::identity::Identity;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The real files, for the whole run: the pin stores and vitals built here
// keep a reference to it.
const nimbrel::core::io::StdFileSystem real_files;

constexpr int kRounds = 6;
constexpr int kPerRound = 150;
// The poll-shaped case: connections to each of three servers in turn, each
// followed by this much quiet, so the agent's come three times as far apart.
constexpr int kPolls = 25;
constexpr std::chrono::milliseconds kQuiet{500};

struct StateDir {
  fs::path path;
  StateDir() {
    char tmpl[] = "/tmp/nimbrel-tls-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

agent::pins::Pin pin_of(const Identity& id, const char* name) {
  agent::pins::Pin p;
  p.id = id.node_id();
  p.public_key = id.public_key_hex();
  p.name = protocol::DisplayName(name);
  return p;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// This process and its reaped children.
double process_cpu_s() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

// The hello the agent sends, as exchange_hello builds it with no addresses.
peer::PeerFrame hello_of(const peer::SelfIntro& intro) {
  return peer::PeerFrame{peer::PeerFrame::Hello{.version = peer::kPeerProtocol,
                                                .name = intro.name,
                                                .can_launch = intro.can_launch,
                                                .accelerator = intro.accelerator,
                                                .os = intro.os,
                                                .addresses = {},
                                                .version_max = intro.version_max,
                                                .vouched = intro.vouched}};
}

// One connect plus hello reply, as the peer poll makes it; the frames that
// follow the hello (the vitals) are read too, so the server's whole answer
// is in.
asio::awaitable<bool> dial_once(const Identity& self, agent::pins::PinStore pins, peer::SocketAddress at,
                                protocol::NodeId expect, bool then_vitals) {
  auto link = co_await peer::link::dial(self, pins, at, expect, {});
  if (!link) co_return false;
  const auto intro = peer::SelfIntro::make({}, false, "");
  auto hello = co_await peer::link::exchange_hello(at, (*link)->stream, intro, {}, std::chrono::seconds(5));
  if (!hello) co_return false;
  if (then_vitals) {
    auto vitals = co_await peer::read_frame((*link)->stream);
    if (!vitals) co_return false;
  }
  co_return true;
}

struct Side {
  std::vector<double> ms;
  double cpu_s = 0;
  int connections = 0;
};

// The fakes of tests/fakes first on PATH, answering as a GB10 with a
// running docker engine: the agent's vitals and the floor's tools start
// real child processes, and nothing touches a real engine.
void use_fake_tools() {
  const fs::path fakes = fs::path(NIMBREL_SOURCE_DIR) / "tests" / "fakes";
  const std::string path = fakes.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("NIMBREL_FAKE_GPU", "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W", 1);
}

// The system's vitals, counting the samples they take.
class CountedVitals final : public agent::fleet::VitalsSource {
 public:
  explicit CountedVitals(std::shared_ptr<const agent::fleet::VitalsSource> inner) : inner_(std::move(inner)) {}
  protocol::NodeVitals vitals() const override {
    ++samples;
    return inner_->vitals();
  }
  mutable std::atomic<int> samples{0};

 private:
  std::shared_ptr<const agent::fleet::VitalsSource> inner_;
};

// The agent's peer service, built as `agent run` builds it, and a caller
// pinned with it both ways; the frames the floors send in its place.
class Agent {
  // First, so that they are there for the members below.
  StateDir server_dir_, client_dir_;
  nimbrel::core::io::SystemClock clock_;

 public:
  Identity server_id = Identity::generate();
  Identity client_id = Identity::generate();
  agent::pins::PinStore client_pins{real_files, client_dir_.path};
  std::shared_ptr<CountedVitals> samples;
  std::optional<peer::SocketAddress> at;
  // The agent's own bytes: its hello and a vitals frame as it would send
  // them now, and the hello its dialler sends.
  std::string reply_hello, sample, dial_hello;
  // Why it could not be started; nothing when it runs.
  std::optional<std::string> failed;

  Agent() {
    agent::pins::PinStore server_pins(real_files, server_dir_.path);
    agent::pins::Pins on_server, on_client;
    on_server[client_id.node_id()] = pin_of(client_id, "caller");
    on_client[server_id.node_id()] = pin_of(server_id, "agent");
    if (!server_pins.save(on_server) || !client_pins.save(on_client)) {
      failed = "cannot write peers.json";
      return;
    }
    auto runner = std::make_shared<const nimbrel::core::io::StdProcessRunner>();
    samples = std::make_shared<CountedVitals>(
        std::make_shared<const agent::fleet::SystemVitals>(runner, server_dir_.path, clock_, real_files));
    // A reading lives a second here, not the agent's poll period, so that
    // the poll-shaped connections, 1.5 s apart, each wait for a sample of
    // their own as real polls 5 s apart do.
    auto vitals = std::make_shared<const agent::fleet::SharedVitals>(samples, clock_, agent::fleet::kSampleLife);
    auto fleet = std::make_shared<agent::fleet::LocalFleet>(
        agent::fleet::LocalFleet(server_pins, {}, "", true, "GB10", protocol::DisplayName("agent"), server_id, clock_)
            .with_vitals(vitals));
    auto started = agent::daemon::Runtime::start();
    if (!started) {
      failed = "cannot start the runtime";
      return;
    }
    runtime_ = std::move(*started);
    auto accepting = agent::daemon::not_accepting();
    auto work = std::make_shared<const agent::daemon::PeerWork>(agent::daemon::PeerWork{
        .pins = server_pins,
        .accelerator = "GB10",
        .fleet = fleet,
        .identity = std::make_shared<const Identity>(server_id),
        .events = agent::events::channel<protocol::msg::ServerMsg>(agent::events::kFleetEventCapacity),
        .join_window = std::make_shared<agent::joining::JoinWindow>(clock_),
        .port = 0,
        .env = {},
        .joins = nullptr,
        .accepting = accepting});
    // The poll tells the listener where the paired machines are, and their
    // greetings are never held to a stranger's budget; no poll runs here,
    // and the paired client dials from loopback.
    work->admission->keep_places_for({asio::ip::make_address("127.0.0.1")});
    agent::daemon::PeerTiming timing;
    timing.listen_on = asio::ip::make_address("127.0.0.1");
    quiet_ = std::fopen("/dev/null", "w");
    asio::co_spawn(runtime_->executor(),
                   agent::daemon::accept_peers(
                       work,
                       nimbrel::testing::serving_context(work->pins, *work->identity, work->fleet, nullptr,
                                                         runtime_->blocking(), timing, work->port),
                       quiet_, timing, [rt = runtime_.get()] { return rt->next_loop(); }),
                   asio::detached);
    for (int i = 0; i < 500 && accepting->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (accepting->load() == 0) {
      failed = "the peer listener did not start";
      return;
    }
    at.emplace(asio::ip::make_address("127.0.0.1"), accepting->load());

    const auto hello = peer::transport::frame_bytes(hello_of(peer::SelfIntro::make({}, true, "")));
    const auto vitals_frame = peer::transport::frame_bytes(peer::PeerFrame{peer::PeerFrame::Vitals{vitals->vitals()}});
    const auto dialled = peer::transport::frame_bytes(hello_of(peer::SelfIntro::make({}, false, "")));
    if (!hello || !vitals_frame || !dialled) {
      failed = "cannot encode the frames";
      return;
    }
    reply_hello = *hello;
    sample = *vitals_frame;
    dial_hello = *dialled;
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (runtime_) (void)runtime_->stop(std::chrono::seconds(2));
    if (quiet_) std::fclose(quiet_);
  }

 private:
  std::unique_ptr<agent::daemon::Runtime> runtime_;
  std::FILE* quiet_ = nullptr;
};

// The agent's dialler making one connection to `at` from this thread, as
// the peer poll makes it.
class Dialler {
 public:
  explicit Dialler(const Agent& agent) : agent_(agent) {}
  bool operator()(const peer::SocketAddress& at) {
    std::optional<bool> ok;
    asio::co_spawn(io_, dial_once(agent_.client_id, agent_.client_pins, at, agent_.server_id.node_id(), true),
                   [&](std::exception_ptr, bool r) { ok = r; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return ok && *ok;
  }

 private:
  const Agent& agent_;
  asio::io_context io_;
};

void PeerHelloAgainstTheFloor(benchmark::State& state) {
  use_fake_tools();
  Agent agent;
  if (agent.failed) {
    state.SkipWithError(agent.failed->c_str());
    return;
  }
  nimbrel::bench::BareServer floor(agent.server_id, agent.client_id, agent.reply_hello + agent.sample, real_files);
  const peer::SocketAddress floor_at(asio::ip::make_address("127.0.0.1"), floor.port());
  nimbrel::bench::BareClient bare(agent.client_id, agent.server_id, agent.dial_hello, real_files, 2);

  Dialler dial(agent);
  const clockid_t client_clock = CLOCK_THREAD_CPUTIME_ID;
  auto agent_dial = [&](const peer::SocketAddress& at) {
    return [&, at] { return dial(at); };
  };
  auto bare_dial = [&] { return bare.connect(floor.port()); };

  // One round of one side; the pause lets the server finish the
  // connections it still holds before its CPU is read.
  auto round_of = [&](auto connect, Side& side) {
    for (int i = 0; i < kPerRound; ++i) {
      const auto begin = Clock::now();
      if (!connect()) return false;
      side.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    side.connections += kPerRound;
    return true;
  };

  // The agent's dialler against the bare server counts twice: the
  // server's CPU is the accepting floor, the client's is what the agent
  // pays to dial, set beside the bare client's against the same server.
  Side agent_side, floor_side, bare_side;
  double dialler_cpu_s = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && !failed; ++round) {
      // The agent: everything this process and its children spent, less
      // the client's own thread (the floor's thread sleeps in accept).
      const double process_before = process_cpu_s(), client_before = nimbrel::bench::thread_cpu_s(client_clock);
      failed = !round_of(agent_dial(*agent.at), agent_side);
      agent_side.cpu_s +=
          (process_cpu_s() - process_before) - (nimbrel::bench::thread_cpu_s(client_clock) - client_before);

      const double floor_before = floor.cpu_s(), dialler_before = nimbrel::bench::thread_cpu_s(client_clock);
      failed = failed || !round_of(agent_dial(floor_at), floor_side);
      floor_side.cpu_s += floor.cpu_s() - floor_before;
      dialler_cpu_s += nimbrel::bench::thread_cpu_s(client_clock) - dialler_before;

      const double bare_before = nimbrel::bench::thread_cpu_s(client_clock);
      failed = failed || !round_of(bare_dial, bare_side);
      bare_side.cpu_s += nimbrel::bench::thread_cpu_s(client_clock) - bare_before;
    }
  }
  if (failed) {
    state.SkipWithError("a connection failed");
    return;
  }
  const double agent_p50 = percentile(agent_side.ms, 0.5), agent_p99 = percentile(agent_side.ms, 0.99);
  const double floor_p50 = percentile(floor_side.ms, 0.5), floor_p99 = percentile(floor_side.ms, 0.99);
  const double bare_p50 = percentile(bare_side.ms, 0.5), bare_p99 = percentile(bare_side.ms, 0.99);
  const double agent_cpu = 1e3 * agent_side.cpu_s / agent_side.connections;
  const double floor_cpu = 1e3 * floor_side.cpu_s / floor_side.connections;
  const double dialler_cpu = 1e3 * dialler_cpu_s / floor_side.connections;
  const double bare_cpu = 1e3 * bare_side.cpu_s / bare_side.connections;
  state.counters["agent_p50_ms"] = agent_p50;
  state.counters["agent_p99_ms"] = agent_p99;
  state.counters["floor_p50_ms"] = floor_p50;
  state.counters["floor_p99_ms"] = floor_p99;
  state.counters["p50_ratio"] = agent_p50 / floor_p50;
  state.counters["agent_cpu_ms_per_conn"] = agent_cpu;
  state.counters["floor_cpu_ms_per_conn"] = floor_cpu;
  state.counters["cpu_ratio"] = agent_cpu / floor_cpu;
  state.counters["dialler_cpu_ms_per_conn"] = dialler_cpu;
  state.counters["floor_dialler_cpu_ms_per_conn"] = bare_cpu;
  state.counters["dialler_cpu_ratio"] = dialler_cpu / bare_cpu;
  fmt::print(stderr,
             "connect + hello reply, {} interleaved rounds of {}:\n"
             "  agent (real peer service)  p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  floor (bare OpenSSL)       p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  ratio                      p50 {:.2f}x (goal <= 3x)        cpu {:.2f}x (goal <= 2x)\n",
             kRounds, kPerRound, agent_p50, agent_p99, agent_cpu, floor_p50, floor_p99, floor_cpu,
             agent_p50 / floor_p50, agent_cpu / floor_cpu);
  fmt::print(stderr,
             "dialling side, per connection, both against the bare server:\n"
             "  agent (peer dialler)       p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  floor (bare OpenSSL)       p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  ratio                      p50 {:.2f}x                     cpu {:.2f}x\n",
             floor_p50, floor_p99, dialler_cpu, bare_p50, bare_p99, bare_cpu, floor_p50 / bare_p50,
             dialler_cpu / bare_cpu);
}

// What one vitals sample cannot do without: the same two tools with the
// same arguments, both started, then each one's output read to its end and
// the child reaped. Standard error goes nowhere.
void run_tools_side_by_side() {
  const std::vector<std::string> tools[] = {agent::telemetry::nvidia::argv(), agent::fleet::vitals::docker_probe_argv()};
  pid_t pids[2] = {-1, -1};
  int outputs[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) continue;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : tools[i]) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pids[i], args[0], &actions, nullptr, args.data(), environ) != 0) pids[i] = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    outputs[i] = fds[0];
  }
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (outputs[i] >= 0) {
      while (::read(outputs[i], buf, sizeof buf) > 0) {
      }
      ::close(outputs[i]);
    }
    int status = 0;
    if (pids[i] > 0) ::waitpid(pids[i], &status, 0);
  }
}

// A peer poll as it comes: one connection every 5 s from each peer, never
// close enough to the last to share its vitals sample. Each connection
// here comes after a quiet pause, and the agent's are spaced past the
// sample's life, so every one of them waits for a fresh sample. Beside it,
// interleaved, two floors the same dialler connects to: bare OpenSSL, and
// bare OpenSSL that runs the two tools side by side after the handshake,
// before it reads the hello (where the agent samples). CPU per connection
// is the whole process's and its reaped children's over the connection and
// the pause after it, less the dialler's thread.
void PolledPeerHelloAgainstTheFloors(benchmark::State& state) {
  use_fake_tools();
  Agent agent;
  if (agent.failed) {
    state.SkipWithError(agent.failed->c_str());
    return;
  }
  const std::string reply = agent.reply_hello + agent.sample;
  nimbrel::bench::BareServer bare(agent.server_id, agent.client_id, reply, real_files);
  nimbrel::bench::BareServer with_tools(agent.server_id, agent.client_id, reply, real_files, run_tools_side_by_side);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const peer::SocketAddress servers[] = {*agent.at, {loopback, bare.port()}, {loopback, with_tools.port()}};
  Dialler dial(agent);
  const clockid_t client_clock = CLOCK_THREAD_CPUTIME_ID;

  // One connection to each first, unmeasured, so that no measured one is
  // a server's first (and the agent's first has no sample to reuse).
  bool failed = false;
  for (const auto& at : servers) {
    failed = failed || !dial(at);
    std::this_thread::sleep_for(kQuiet);
  }
  Side sides[3];
  const int samples_before = agent.samples->samples.load();
  for (auto _ : state) {
    for (int poll = 0; poll < kPolls && !failed; ++poll) {
      for (int i = 0; i < 3 && !failed; ++i) {
        const double process_before = process_cpu_s(), client_before = nimbrel::bench::thread_cpu_s(client_clock);
        const auto begin = Clock::now();
        failed = !dial(servers[i]);
        sides[i].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        std::this_thread::sleep_for(kQuiet);
        sides[i].cpu_s +=
            (process_cpu_s() - process_before) - (nimbrel::bench::thread_cpu_s(client_clock) - client_before);
        ++sides[i].connections;
      }
    }
  }
  if (failed) {
    state.SkipWithError("a connection failed");
    return;
  }
  const int samples = agent.samples->samples.load() - samples_before;
  double p50[3], p99[3], cpu[3];
  for (int i = 0; i < 3; ++i) {
    p50[i] = percentile(sides[i].ms, 0.5);
    p99[i] = percentile(sides[i].ms, 0.99);
    cpu[i] = 1e3 * sides[i].cpu_s / sides[i].connections;
  }
  state.counters["agent_p50_ms"] = p50[0];
  state.counters["bare_p50_ms"] = p50[1];
  state.counters["tools_floor_p50_ms"] = p50[2];
  state.counters["p50_ratio_to_tools_floor"] = p50[0] / p50[2];
  state.counters["agent_cpu_ms_per_conn"] = cpu[0];
  state.counters["tools_floor_cpu_ms_per_conn"] = cpu[2];
  state.counters["samples"] = samples;
  fmt::print(stderr,
             "poll-shaped: {} connections to each, {} ms apart, the agent's {} ms apart (a vitals sample lives "
             "{} ms):\n"
             "  agent (real peer service)          p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn  samples {} of {}\n"
             "  floor 1: bare OpenSSL              p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  floor 2: bare OpenSSL + two tools  p50 {:.3f} ms  p99 {:.3f} ms  cpu {:.3f} ms/conn\n"
             "  ratio to floor 2                   p50 {:.2f}x (goal <= 1.5x)    cpu {:.2f}x\n"
             "  ratio to floor 1                   p50 {:.2f}x                   cpu {:.2f}x\n",
             kPolls, kQuiet.count(), 3 * kQuiet.count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(agent::fleet::kSampleLife).count(), p50[0], p99[0],
             cpu[0], samples, sides[0].connections, p50[1], p99[1], cpu[1], p50[2], p99[2], cpu[2], p50[0] / p50[2],
             cpu[0] / cpu[2], p50[0] / p50[1], cpu[0] / cpu[1]);
}

BENCHMARK(PeerHelloAgainstTheFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PolledPeerHelloAgainstTheFloors)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
