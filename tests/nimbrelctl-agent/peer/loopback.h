#pragma once
// Several machines in one test program, talking over loopback with real
// TLS: each has its own state directory, identity, pins and fleet, and may
// listen on an ephemeral port with a script of its own or the real peer
// service. One io_context runs them all on the test's thread, for a bounded
// time; a pool beside it takes the blocking work.
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/pins.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::peer::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::NodeId;

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// One machine: its state directory, key, pins, and a fleet model over them.
struct Machine {
  explicit Machine(std::string name = "machine", std::shared_ptr<const fleet::VitalsSource> vitals = nullptr)
      : pins(nimbrel::testing::real_files(), dir.path()),
        fleet(std::make_shared<fleet::LocalFleet>(
            fleet::LocalFleet(pins, std::vector<protocol::NodeAddress>{loopback_address()}, "", true, "GB10",
                              protocol::DisplayName(name), identity, clock)
                .with_vitals(std::move(vitals))
                // Each listens on a port chosen when it binds, which may be
                // any, the peer port too.
                .with_listening_port(std::nullopt))) {}

  static protocol::NodeAddress loopback_address() {
    return protocol::NodeAddress{.iface = "lo",
                                 .addr = "127.0.0.1",
                                 .prefix_len = 8,
                                 .link_class = protocol::LinkClass::Loopback,
                                 .speed_mbps = std::nullopt,
                                 .rdma = false};
  }

  const NodeId& id() const { return identity.node_id(); }

  // Pins `other` here, reachable at the loopback address.
  void pin(const Machine& other, bool controller = false,
           std::optional<std::string> last_address = std::string("127.0.0.1")) const {
    pins::Pin p{other.id(), other.identity.public_key_hex(), protocol::DisplayName("pinned"), 1,
                std::move(last_address), controller};
    ASSERT_TRUE(pins.add(p));
  }

  nimbrel::testing::TempDir dir;
  nimbrel::testing::FakeClock clock;
  identity::Identity identity = identity::Identity::generate();
  pins::PinStore pins;
  std::shared_ptr<fleet::LocalFleet> fleet;
};

// Two machines that have paired with each other.
inline void pair(const Machine& a, const Machine& b, bool a_controls_b = false, bool b_controls_a = false) {
  b.pin(a, a_controls_b);
  a.pin(b, b_controls_a);
}

// A loopback listener for `machine`: completes the TLS handshake with pinned
// callers and hands each connection, with the caller's id, to `serve`.
class Listener {
 public:
  using Serve = std::function<asio::awaitable<void>(NodeId caller, PeerStream& stream)>;

  Listener(asio::io_context& io, const Machine& machine, Serve serve)
      : acceptor_(io, {kLoopback, 0}),
        tls_(std::move(tls::server_config(machine.identity, tls::PinnedPeerVerifier::pinned(machine.pins, std::nullopt))
                           .value())),
        serve_(std::move(serve)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  SocketAddress address() const { return {kLoopback, port()}; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    PeerStream stream(std::move(socket), tls_);
    if (!co_await tls::handshake(stream, asio::ssl::stream_base::server)) co_return;
    auto caller = tls::connected_peer(stream.native_handle());
    if (!caller) co_return;
    co_await serve_(caller->id, stream);
  }

  tcp::acceptor acceptor_;
  asio::ssl::context tls_;
  Serve serve_;
  int connections_ = 0;
};

// Runs `task` on `io` until it ends, for at most `limit`. False, and a
// test failure, when the limit passed first.
inline bool run(asio::io_context& io, const std::function<asio::awaitable<void>()>& task,
                std::chrono::milliseconds limit = 20s) {
  bool done = false;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run_for(limit);
  if (!done) ADD_FAILURE() << "still running after " << duration_text(limit);
  return done;
}

// A report of a paired machine that answered its last poll.
inline fleet::PeerReport report_of(const Machine& m) {
  return fleet::PeerReport{.node = m.id(),
                           .name = "reported",
                           .accelerator = "",
                           .os = "Linux",
                           .addresses = {},
                           .version_max = 2,
                           .can_launch = true,
                           .vitals = std::nullopt,
                           .link = protocol::LinkClass::Loopback};
}

// Waits, polling, until `done` says so or `limit` passes.
inline asio::awaitable<void> until(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (auto left = limit; !done() && left > 0ms; left -= 10ms) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A dialled link from `from` to `to` after the hello exchange, for tests
// that play the caller frame by frame.
struct Caller {
  std::unique_ptr<Link> link;
  std::optional<PeerHello> hello;

  static asio::awaitable<Result<Caller>> connect(const Machine& from, const Machine& to, SocketAddress at) {
    auto link = co_await link::dial(from.identity, from.pins, at, to.id());
    if (!link) co_return fail(std::move(link.error()));
    const auto intro = SelfIntro::make({}, true, "");
    std::vector<protocol::NodeAddress> none;
    auto hello = co_await link::exchange_hello(at, (*link)->stream, intro, std::move(none));
    if (!hello) co_return fail(std::move(hello.error()));
    co_return Caller{std::move(*link), std::move(*hello)};
  }

  // The next frame, or the read's failure; "no frame within 10s" when the
  // other side says nothing.
  asio::awaitable<Result<PeerFrame>> next(std::chrono::milliseconds limit = 10s) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto frame = co_await before(deadline, read_frame(link->stream));
    if (!frame) co_return fail("no frame within " + duration_text(limit));
    co_return std::move(*frame);
  }

  // Sends `request` and reads the answer.
  asio::awaitable<Result<PeerFrame>> ask(const PeerFrame& request) {
    if (auto sent = co_await write_frame(link->stream, request); !sent) co_return fail(std::move(sent.error()));
    co_return co_await next();
  }
};

// A script for a listener: reads the caller's hello, then answers with
// `frames` in order, pausing `between` before each but a hello, then keeps
// the link open without a word until the caller goes.
inline Listener::Serve scripted(std::vector<PeerFrame> frames, std::chrono::milliseconds between = 0ms) {
  return [frames = std::move(frames), between](NodeId, PeerStream& stream) -> asio::awaitable<void> {
    if (!co_await read_frame(stream)) co_return;
    for (const auto& frame : frames) {
      if (between.count() > 0 && !frame.is<PeerFrame::Hello>()) {
        asio::steady_timer pause(co_await asio::this_coro::executor, between);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!co_await write_frame(stream, frame)) co_return;
    }
    while (co_await read_frame(stream)) {
    }
  };
}

// This node's hello as a well-behaved peer sends it.
inline PeerFrame hello_frame(std::string name = "far", std::optional<std::uint32_t> version_max = 2,
                             std::uint32_t version = 1) {
  return PeerFrame{PeerFrame::Hello{.version = version,
                                    .name = std::move(name),
                                    .can_launch = true,
                                    .accelerator = "GB10",
                                    .os = "Linux",
                                    .addresses = {},
                                    .version_max = version_max,
                                    .vouched = std::nullopt}};
}

inline PeerFrame vitals_frame() {
  protocol::NodeVitals v;
  v.docker_ok = true;
  v.agent_uptime_s = 7;
  return PeerFrame{PeerFrame::Vitals{v}};
}

}  // namespace nimbrel::agent::peer::testing
