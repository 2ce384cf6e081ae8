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
// Three sides, in interleaved rounds in one run, each dialling from this
// thread: the agent's dialler against the agent, the agent's dialler
// against the bare server, and the bare client against the bare server.
// Accepting side: connect plus hello reply p50 and p99, and CPU per
// accepted connection: the whole process and its reaped children, less the
// client's thread, for the agent; the bare server's thread for the floor.
// Goals: p50 within 3x the floor, CPU within 2x. Dialling side: this
// thread's CPU per connection, the agent's dialler against the bare client,
// both talking to the bare server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/registry_set_loader.h"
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

double thread_cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

bool read_exactly(SSL* ssl, std::uint8_t* into, std::size_t n) {
  while (n > 0) {
    int got = SSL_read(ssl, into, static_cast<int>(n));
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One frame: a length, then that many bytes.
bool read_frame(SSL* ssl) {
  std::uint8_t prefix[4];
  if (!read_exactly(ssl, prefix, 4)) return false;
  const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                               (std::uint32_t(prefix[2]) << 8) | prefix[3];
  std::vector<std::uint8_t> body(length);
  return read_exactly(ssl, body.data(), length);
}

// The agent's settings for one end, with the other end's key compared with
// one pin held in memory instead of the pin store read at every handshake.
class BareTls {
 public:
  BareTls(nimbrel::Result<asio::ssl::context> config, const Identity& other) : pinned_(other.public_key()) {
    if (!config) throw std::runtime_error(config.error().message());
    ctx_.emplace(std::move(*config));
    SSL_CTX_set_cert_verify_callback(ctx_->native_handle(), check_pin, &pinned_);
  }
  BareTls(const BareTls&) = delete;
  BareTls& operator=(const BareTls&) = delete;

  // A session over `fd`, with TCP_NODELAY as the agent sets on both ends.
  SSL* over(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_->native_handle());
    SSL_set_fd(ssl, fd);
    return ssl;
  }

 private:
  static int check_pin(X509_STORE_CTX* store, void* arg) {
    const auto* pinned = static_cast<const agent::identity::PublicKey*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != 32) return 0;
    return std::memcmp(raw, pinned->data(), 32) == 0 ? 1 : 0;
  }

  agent::identity::PublicKey pinned_{};
  std::optional<asio::ssl::context> ctx_;
};

// The verifier only lends its signature list: BareTls checks the key.
peer::tls::Verifier list_only() {
  return peer::tls::PinnedPeerVerifier::pairing(agent::pins::PinStore(real_files, "/"));
}

// The accepting floor: a thread of its own, the agent's reply bytes.
class BareServer {
 public:
  BareServer(const Identity& self, const Identity& client, std::string reply)
      : reply_(std::move(reply)), tls_(peer::tls::server_config(self, list_only()), client) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 128) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_);
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  double cpu_s() const { return thread_cpu_s(cpu_); }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = tls_.over(fd);
      if (SSL_accept(ssl) == 1) {
        if (read_frame(ssl)) SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string reply_;
  BareTls tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  clockid_t cpu_{};
};

// The dialling floor: blocking, on the calling thread, the agent dialler's
// hello bytes, then the answer's two frames (the hello and the vitals).
// Like the agent's dialler, it closes without a close_notify of its own.
class BareClient {
 public:
  BareClient(const Identity& self, const Identity& server, std::string hello)
      : hello_(std::move(hello)), tls_(peer::tls::client_config(self, list_only()), server) {}

  bool connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      SSL* ssl = tls_.over(fd);
      SSL_set_tlsext_host_name(ssl, std::string(peer::kServerName).c_str());
      ok = SSL_connect(ssl) == 1 && SSL_write(ssl, hello_.data(), static_cast<int>(hello_.size())) > 0 &&
           read_frame(ssl) && read_frame(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
    return ok;
  }

 private:
  std::string hello_;
  BareTls tls_;
};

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

void PeerHelloAgainstTheFloor(benchmark::State& state) {
  // The fakes answer as a GB10 with a running docker engine.
  const fs::path fakes = fs::path(NIMBREL_SOURCE_DIR) / "tests" / "fakes";
  const std::string path = fakes.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("NIMBREL_FAKE_GPU", "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W", 1);

  StateDir server_dir, client_dir;
  const Identity server_id = Identity::generate();
  const Identity client_id = Identity::generate();
  agent::pins::PinStore server_pins(real_files, server_dir.path), client_pins(real_files, client_dir.path);
  agent::pins::Pins on_server, on_client;
  on_server[client_id.node_id()] = pin_of(client_id, "caller");
  on_client[server_id.node_id()] = pin_of(server_id, "agent");
  if (!server_pins.save(on_server) || !client_pins.save(on_client)) {
    state.SkipWithError("cannot write peers.json");
    return;
  }

  // The agent, built as `agent run` builds it.
  nimbrel::core::io::SystemClock clock;
  auto runner = std::make_shared<const nimbrel::core::io::StdProcessRunner>();
  auto system = std::make_shared<const agent::fleet::SystemVitals>(runner, server_dir.path, clock, real_files);
  auto vitals = std::make_shared<const agent::fleet::SharedVitals>(system, clock);
  auto fleet = std::make_shared<agent::fleet::LocalFleet>(
      agent::fleet::LocalFleet(server_pins, {}, "", true, "GB10", protocol::DisplayName("agent"), server_id, clock)
          .with_vitals(vitals));
  auto started = agent::daemon::Runtime::start();
  if (!started) {
    state.SkipWithError("cannot start the runtime");
    return;
  }
  auto runtime = std::move(*started);
  auto join_window = std::make_shared<agent::joining::JoinWindow>(clock);
  auto accepting = agent::daemon::not_accepting();
  auto work = std::make_shared<const agent::daemon::PeerWork>(agent::daemon::PeerWork{
      .pins = server_pins,
      .accelerator = "GB10",
      .fleet = fleet,
      .identity = std::make_shared<const Identity>(server_id),
      .events = agent::events::channel<protocol::msg::ServerMsg>(agent::events::kFleetEventCapacity),
      .join_window = join_window,
      .port = 0,
      .env = {},
      .joins = nullptr,
      .accepting = accepting});
  agent::daemon::PeerTiming timing;
  timing.listen_on = asio::ip::make_address("127.0.0.1");
  std::FILE* quiet = std::fopen("/dev/null", "w");
  asio::co_spawn(runtime->executor(),
                 agent::daemon::accept_peers(work,
                                             nimbrel::testing::serving_context(work->pins, *work->identity, work->fleet, nullptr,
                                                                               runtime->blocking(), timing, work->port),
                                             quiet, timing, [rt = runtime.get()] { return rt->next_loop(); }),
                 asio::detached);
  for (int i = 0; i < 500 && accepting->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (accepting->load() == 0) {
    state.SkipWithError("the peer listener did not start");
    return;
  }
  const peer::SocketAddress agent_at(asio::ip::make_address("127.0.0.1"), accepting->load());

  // The floor answers with the agent's own bytes: its hello and a vitals
  // frame, as the agent would send them now; the bare client sends the
  // hello the agent's dialler sends.
  const auto reply_hello = peer::transport::frame_bytes(hello_of(peer::SelfIntro::make({}, true, "")));
  const auto sample = peer::transport::frame_bytes(peer::PeerFrame{peer::PeerFrame::Vitals{vitals->vitals()}});
  const auto dial_hello = peer::transport::frame_bytes(hello_of(peer::SelfIntro::make({}, false, "")));
  if (!reply_hello || !sample || !dial_hello) {
    state.SkipWithError("cannot encode the frames");
    return;
  }
  BareServer floor(server_id, client_id, *reply_hello + *sample);
  const peer::SocketAddress floor_at(asio::ip::make_address("127.0.0.1"), floor.port());
  BareClient bare(client_id, server_id, *dial_hello);

  asio::io_context io;
  const clockid_t client_clock = CLOCK_THREAD_CPUTIME_ID;
  auto agent_dial = [&](const peer::SocketAddress& at) {
    return [&, at] {
      std::optional<bool> ok;
      asio::co_spawn(io, dial_once(client_id, client_pins, at, server_id.node_id(), true),
                     [&](std::exception_ptr, bool r) { ok = r; });
      io.restart();
      io.run_for(std::chrono::seconds(10));
      return ok && *ok;
    };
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
      const double process_before = process_cpu_s(), client_before = thread_cpu_s(client_clock);
      failed = !round_of(agent_dial(agent_at), agent_side);
      agent_side.cpu_s += (process_cpu_s() - process_before) - (thread_cpu_s(client_clock) - client_before);

      const double floor_before = floor.cpu_s(), dialler_before = thread_cpu_s(client_clock);
      failed = failed || !round_of(agent_dial(floor_at), floor_side);
      floor_side.cpu_s += floor.cpu_s() - floor_before;
      dialler_cpu_s += thread_cpu_s(client_clock) - dialler_before;

      const double bare_before = thread_cpu_s(client_clock);
      failed = failed || !round_of(bare_dial, bare_side);
      bare_side.cpu_s += thread_cpu_s(client_clock) - bare_before;
    }
  }
  (void)runtime->stop(std::chrono::seconds(2));
  std::fclose(quiet);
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

BENCHMARK(PeerHelloAgainstTheFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
