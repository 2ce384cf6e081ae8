// A peer link's set-up on loopback: TCP connect, the full TLS 1.3 handshake
// between client_config and server_config, and the first frame the
// listener sends once it has checked the client (in TLS 1.3 the client is
// done before the listener has looked at its certificate, so the frame is
// what proves both checks ran). Beside the pinned verifiers, which read a
// peers.json of 10 pins at every handshake on both ends, the same with
// verifiers that admit without reading pins, so the cost of the pin check
// shows. The listener runs on its own thread, as in the agent.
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

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/transport.h"
#include "nimbrelctl-agent/pins.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace peer = nimbrel::agent::peer;
namespace tls = nimbrel::agent::peer::tls;
using boost::asio::ip::tcp;
using nimbrel::agent::identity::Identity;
using Stream = asio::ssl::stream<tcp::socket>;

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

nimbrel::agent::pins::Pin pin_of(const Identity& id) {
  nimbrel::agent::pins::Pin p;
  p.id = id.node_id();
  p.public_key = id.public_key_hex();
  p.name = nimbrel::protocol::DisplayName("bench");
  return p;
}

// Accepts connections until stopped; each gets the handshake and, when the
// client passed, one frame.
asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  const peer::PeerFrame hello{peer::PeerFrame::Commit{"ready"}};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Stream s(std::move(socket), ctx);
    auto st = co_await tls::handshake(s, asio::ssl::stream_base::server);
    if (st) (void)co_await peer::write_frame(s, hello);
  }
}

asio::awaitable<bool> dial(asio::io_context& io, asio::ssl::context& ctx, tcp::endpoint to) {
  Stream s(io, ctx);
  auto [ec] = co_await s.next_layer().async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  auto st = co_await tls::handshake(s, asio::ssl::stream_base::client);
  if (!st) co_return false;
  auto frame = co_await peer::read_frame(s);
  co_return frame.has_value();
}

double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

void Handshake(benchmark::State& state, bool pinned) {
  StateDir dir;
  nimbrel::agent::pins::PinStore store(dir.path);
  Identity server_id = Identity::generate();
  Identity client_id = Identity::generate();
  nimbrel::agent::pins::Pins pins;
  for (const Identity* id : {&server_id, &client_id}) pins[id->node_id()] = pin_of(*id);
  while (pins.size() < 10) {
    Identity other = Identity::generate();
    pins[other.node_id()] = pin_of(other);
  }
  if (!store.save(pins)) {
    state.SkipWithError("cannot write peers.json");
    return;
  }

  auto server_verifier = pinned ? tls::PinnedPeerVerifier::pinned(store, std::nullopt) : tls::PinnedPeerVerifier::pairing(store);
  auto client_verifier = pinned ? tls::PinnedPeerVerifier::pinned(store, server_id.node_id())
                                : tls::PinnedPeerVerifier::pairing(store);
  auto server_ctx = tls::server_config(server_id, server_verifier);
  auto client_ctx = tls::client_config(client_id, client_verifier);
  if (!server_ctx || !client_ctx) {
    state.SkipWithError("cannot build the TLS configurations");
    return;
  }

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint to = acceptor.local_endpoint();
  asio::co_spawn(server_io, serve(acceptor, *server_ctx), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;
  std::vector<double> samples;
  bool failed = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<bool> ok;
    asio::co_spawn(io, dial(io, *client_ctx, to), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    if (!ok || !*ok) {
      failed = true;
      break;
    }
  }
  asio::post(server_io, [&] { acceptor.close(); });
  server_io.stop();
  server_thread.join();
  if (failed) {
    state.SkipWithError("a handshake failed");
    return;
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}

BENCHMARK_CAPTURE(Handshake, pinned_10_pins, true)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Handshake, accept_all, false)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
