// A whole pairing on loopback against what it costs beyond the TLS link it
// runs in. `pairing` is one join_initiator attempt (connect, TLS 1.3 with
// the pairing verifiers, the four exchanges of the ceremony with SPAKE2 and
// both MACs) against a responder on its own thread, as `agent pair` runs
// it. `handshake` is the same dialler's work without the ceremony: the
// client configuration built from the node key, the TCP connect and the
// TLS 1.3 handshake with the same certificates and verifiers, ending when
// the responder's first frame arrives (in TLS 1.3 the client is done before
// the server has checked its certificate). The difference is the
// ceremony's own cost.
//
// The pairing is set beside its floor, measured in the same run: bare
// OpenSSL's handshake (bench/bare_tls.h: blocking, the same settings and
// certificates, one frame each way), interleaved with the pairings, plus
// one whole SPAKE2 exchange by python3-spake2 (both sides' start and
// finish, in one process).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/pins.h"
#include "bench/bare_tls.h"
#include "bench/python_timing.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace peer = nimbrel::agent::peer;
namespace tls = nimbrel::agent::peer::tls;
using boost::asio::ip::tcp;
using nimbrel::agent::identity::Identity;
using nimbrel::protocol::DisplayName;
using Stream = asio::ssl::stream<tcp::socket>;

// The real files, for the whole run: the pin stores and vitals built here
// keep a reference to it.
const nimbrel::core::io::StdFileSystem real_files;

constexpr std::string_view kCode = "12345678";

struct StateDir {
  fs::path path;
  StateDir() {
    char tmpl[] = "/tmp/nimbrel-pairing-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Accepts connections until stopped. With `ceremony`, each runs the
// responder's side of the pairing; without, the handshake and one frame.
asio::awaitable<void> respond(tcp::acceptor& acceptor, asio::ssl::context& ctx, const Identity& self, bool ceremony) {
  const peer::PeerFrame ready{peer::PeerFrame::Commit{"ready"}};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Stream s(std::move(socket), ctx);
    if (!co_await tls::handshake(s, asio::ssl::stream_base::server)) continue;
    if (!ceremony) {
      (void)co_await peer::write_frame(s, ready);
      continue;
    }
    auto them = tls::connected_peer(s.native_handle());
    auto binding = nimbrel::agent::pairing::binding_from_server(s.native_handle());
    if (!them || !binding) continue;
    (void)co_await peer::pair::run_ceremony(peer::pair::PairingRole::Responder, s, self, std::string(kCode), them->id,
                                            *binding, DisplayName("responder"));
  }
}

asio::awaitable<bool> handshake_only(const Identity& self, nimbrel::agent::pins::PinStore pins, tcp::endpoint to) {
  auto config = tls::client_config(self, tls::PinnedPeerVerifier::pairing(std::move(pins)));
  if (!config) co_return false;
  Stream s(co_await asio::this_coro::executor, *config);
  auto [ec] = co_await s.next_layer().async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  if (!co_await tls::handshake(s, asio::ssl::stream_base::client)) co_return false;
  co_return (co_await peer::read_frame(s)).has_value();
}

asio::awaitable<bool> whole_pairing(const Identity& self, nimbrel::agent::pins::PinStore pins, tcp::endpoint to) {
  auto outcome = co_await peer::join::join_initiator(std::move(pins), to, self, std::string(kCode),
                                                     DisplayName("dialler"));
  co_return outcome.has_value();
}

// Seconds per whole exchange: two sides started and finished with each
// other's message, as a pairing's two machines do, with an identity of the
// pairing's shape.
constexpr const char* kSpake2Exchange = R"(
import sys, time
from spake2 import SPAKE2_Symmetric
n = int(sys.argv[1])
identity = b"a" * 64 + b":" + b"b" * 64
def exchange():
    a = SPAKE2_Symmetric(b"12345678", idSymmetric=identity)
    b = SPAKE2_Symmetric(b"12345678", idSymmetric=identity)
    to_b, to_a = a.start(), b.start()
    assert a.finish(to_a) == b.finish(to_b)
exchange()
start = time.perf_counter()
for _ in range(n):
    exchange()
print((time.perf_counter() - start) / n)
)";

double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

void Pairing(benchmark::State& state, bool ceremony) {
  StateDir dir;
  nimbrel::agent::pins::PinStore store(real_files, dir.path);
  Identity responder_id = Identity::generate();
  Identity dialler_id = Identity::generate();
  auto server_ctx = tls::server_config(responder_id, tls::PinnedPeerVerifier::pairing(store));
  if (!server_ctx) {
    state.SkipWithError("cannot build the TLS configuration");
    return;
  }

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint to = acceptor.local_endpoint();
  asio::co_spawn(server_io, respond(acceptor, *server_ctx, responder_id, ceremony), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  // The floor's handshakes, one after each pairing.
  std::optional<nimbrel::bench::BareServer> bare_server;
  std::optional<nimbrel::bench::BareClient> bare_client;
  const std::string frame("\0\0\0\x02{}", 6);  // a length, then an empty object
  if (ceremony) {
    bare_server.emplace(responder_id, dialler_id, frame, real_files);
    bare_client.emplace(dialler_id, responder_id, frame, real_files, 1);
  }
  std::vector<double> bare_ms;

  asio::io_context io;
  std::vector<double> samples;
  bool failed = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<bool> ok;
    auto work = ceremony ? whole_pairing(dialler_id, store, to) : handshake_only(dialler_id, store, to);
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    if (!ok || !*ok) {
      failed = true;
      break;
    }
    if (bare_client) {
      const auto begin = std::chrono::steady_clock::now();
      if (!bare_client->connect(bare_server->port())) {
        failed = true;
        break;
      }
      bare_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  asio::post(server_io, [&] { acceptor.close(); });
  server_io.stop();
  server_thread.join();
  if (failed) {
    state.SkipWithError(ceremony ? "a pairing failed" : "a handshake failed");
    return;
  }
  const double p50 = percentile(samples, 0.50);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(samples, 0.99);
  if (!ceremony) return;
  const double bare_p50 = percentile(bare_ms, 0.50);
  const double exchange_ms = 1e3 * time_python(kSpake2Exchange, "30");
  if (exchange_ms < 0) {
    fmt::print("pairing p50 {:.3f} ms; floor: python3-spake2 could not be run (is it installed?)\n", p50);
    return;
  }
  const double floor = bare_p50 + exchange_ms;
  state.counters["floor_ms"] = floor;
  state.counters["floor_ratio"] = p50 / floor;
  fmt::print("pairing p50 {:.3f} ms against its floor {:.3f} ms (bare OpenSSL handshake p50 {:.3f} ms + "
             "python3-spake2 exchange {:.3f} ms): {:.3f}x\n",
             p50, floor, bare_p50, exchange_ms, p50 / floor);
}

BENCHMARK_CAPTURE(Pairing, handshake, false)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pairing, pairing, true)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
