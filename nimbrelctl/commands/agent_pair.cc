#include "nimbrelctl/commands/agent_pair.h"

#include <openssl/ssl.h>

#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/daemon/unproven.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl/commands/pairing_prompt.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using agent::pairing::PairingOutcome;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr std::string_view kHostFallback = "<this-machine>";

// Callers of the pairing listener, from their accept until a ceremony takes
// them: accepted at once, each admitted and heard out in a task of its own
// under the agent's own bound and deadlines (daemon/unproven.h), and queued
// in the order they spoke. A silent caller is gone after its first-bytes
// deadline without taking the ceremony's turn, and a flood of them crowds
// out only its own oldest, so neither holds the listener nor keeps a
// pairing out. Ceremonies still run one at a time, in the waiting loop, so
// that the code's few attempts are tried one after another.
class Lobby : public std::enable_shared_from_this<Lobby> {
 public:
  struct Caller {
    tcp::socket socket;
    agent::daemon::Unproven unproven;
  };

  Lobby(const asio::any_io_executor& io, const PairLimits& limits)
      : limits_(limits), admission_(agent::daemon::Admission::make(limits.admission)), bell_(io) {
    bell_.expires_at(asio::steady_timer::time_point::max());
  }

  // Accepts on `listener` until cancelled. A failed accept is queued as
  // that caller's failure, then the next waits a little longer each time.
  asio::awaitable<void> accept(tcp::acceptor& listener) {
    agent::daemon::AcceptBackoff backoff;
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
      auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        queue(fail(agent::peer::stream_error(ec)));
        pause.expires_after(backoff.failed().wait);
        if (auto [stopped] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable)); stopped) co_return;
        continue;
      }
      backoff.succeeded();
      auto unproven = agent::daemon::Unproven::admit(*admission_, socket, limits_.handshake);
      if (!unproven) continue;
      asio::co_spawn(listener.get_executor(), hear(shared_from_this(), std::move(socket), std::move(*unproven)),
                     asio::detached);
    }
  }

  // The next caller that spoke, or the failure of an accept; nothing when
  // cancelled.
  asio::awaitable<std::optional<Result<Caller>>> next() {
    while (spoke_.empty()) {
      co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::nullopt;
    }
    Result<Caller> caller = std::move(spoke_.front());
    spoke_.pop_front();
    co_return std::move(caller);
  }

  // The wait is over: the callers queued are let go, and those still to
  // speak will be.
  void close() {
    closed_ = true;
    spoke_.clear();
  }

 private:
  static asio::awaitable<void> hear(std::shared_ptr<Lobby> lobby, tcp::socket socket,
                                    agent::daemon::Unproven unproven) {
    // Awaited on a line of its own: g++ 12 builds a co_await inside `||`
    // into a coroutine that traps when it resumes.
    const bool spoke = co_await unproven.spoke(socket, lobby->limits_.first_bytes);
    if (!spoke || lobby->closed_) co_return;
    lobby->queue(Caller{std::move(socket), std::move(unproven)});
  }

  void queue(Result<Caller> caller) {
    // Those crowded out or past their deadline while they waited go now,
    // so the queue holds no more than the bound.
    std::erase_if(spoke_, [](const Result<Caller>& c) { return c && c->unproven.over(); });
    spoke_.push_back(std::move(caller));
    bell_.cancel();
  }

  const PairLimits limits_;
  std::shared_ptr<agent::daemon::Admission> admission_;
  asio::steady_timer bell_;  // rung when a caller is queued
  std::deque<Result<Caller>> spoke_;
  bool closed_ = false;
};

// One caller that spoke (or an accept that failed), from the TLS handshake
// to the end of the ceremony: the outcome, a failed attempt, or nothing
// when there is nothing to count. That is a caller that did not complete
// its handshake in time or was crowded out, having presented nothing, or
// one this machine pins that traded hellos and did not start pairing. The
// latter is a running agent's poll, still dialling this machine's peer
// port, and spending the code on it would leave nothing for the person
// typing it.
asio::awaitable<Result<std::optional<PairingOutcome>>> pair_responder(
    Result<Lobby::Caller> caller, asio::ssl::context& tls, const agent::identity::Identity& self,
    const agent::pins::PinStore& store, const std::string& code, const protocol::DisplayName& name) {
  if (!caller) co_return fail(std::move(caller.error()));  // the accept failed
  Stream stream(std::move(caller->socket), tls);
  auto shaken = co_await caller->unproven.before(agent::peer::tls::handshake(stream, asio::ssl::stream_base::server));
  if (!shaken) co_return std::nullopt;
  if (!*shaken) co_return fail(std::move(shaken->error()).context("TLS handshake"));
  caller->unproven.proved();
  X509* certificate = SSL_get0_peer_certificate(stream.native_handle());
  if (!certificate) co_return fail("the other machine sent no certificate");
  auto peer = agent::peer::tls::peer_identity(*certificate);
  if (!peer) co_return fail(std::move(peer.error()));
  auto binding = agent::pairing::binding_from_server(stream.native_handle());
  if (!binding) co_return fail(std::move(binding.error()));
  std::optional<bool> started;
  auto outcome = co_await agent::peer::pair::run_ceremony(agent::peer::pair::PairingRole::Responder, stream, self,
                                                          code, peer->id, *binding, name, nullptr, &started);
  if (outcome) co_return std::move(*outcome);
  if (started == false) {
    auto pins = store.load();
    if (pins && pins->contains(peer->id)) co_return std::nullopt;
  }
  co_return fail(std::move(outcome.error()));
}

}  // namespace

std::string display_peer_address(std::string_view host, std::uint16_t port) {
  if (port == protocol::kPeerPort) return std::string(host);
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string peer_add_targets(const std::vector<protocol::NodeAddress>& addresses, std::string_view fallback_host,
                             std::uint16_t port) {
  std::string out;
  for (const auto& a : addresses) {
    if (a.link_class == protocol::LinkClass::Virtual || a.link_class == protocol::LinkClass::Loopback) continue;
    boost::system::error_code not_v4;
    asio::ip::make_address_v4(a.addr, not_v4);
    if (not_v4) continue;
    if (!out.empty()) out += ',';
    out += display_peer_address(a.addr, port);
  }
  if (out.empty()) out = display_peer_address(fallback_host, port);
  return out;
}

Error explain_pair_bind_failure(Error bind_error, std::uint16_t port, const AgentProbe& probe) {
  if (core::io::port_answers(probe.address, probe.port, probe.timeout))
    return std::move(bind_error)
        .context(fmt::format(
            "could not bind the peer port {}: this machine's agent is already running and holds it.\n\n"
            "That agent adds machines through its own join window, not through this command. On the machine you "
            "want to add this one FROM, open the control page and use \"Show me how\" — it hands you one line to "
            "run here.\n\n"
            "This command is for a machine whose agent is not running yet.",
            port));
  return std::move(bind_error)
      .context(fmt::format(
          "could not bind the peer port {}. Either this machine's agent holds it — it binds the same port, and one "
          "installed with `--no-browser` or a custom `--port` will not have answered the probe above — or another "
          "`nimbrelctl agent pair` is already waiting.\n\n"
          "If you installed an agent on THIS machine, it is almost certainly the agent: add machines through its "
          "join window instead — open the control page on the machine you are adding this one FROM and use \"Show "
          "me how\". If you did not, look for the other `nimbrelctl agent pair`.",
          port));
}

Result<tcp::acceptor> bind_pairing_listener(asio::io_context& io, std::uint16_t port, const AgentProbe& probe) {
  tcp::acceptor listener(io);
  boost::system::error_code ec;
  const tcp::endpoint everywhere(asio::ip::address_v4::any(), port);
  listener.open(everywhere.protocol(), ec);
  // Lets a new wait bind at once after an earlier one ended with
  // connections still in TIME_WAIT; it never lets two listeners share it.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(everywhere, ec);
  // Accepted at once, as the agent accepts: a caller waiting in the
  // kernel's queue is one the bound cannot judge.
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(explain_pair_bind_failure(agent::peer::stream_error(ec), port, probe));
  return listener;
}

asio::awaitable<Result<PairingOutcome>> wait_for_pairing(agent::identity::Identity self, agent::pins::PinStore store,
                                                         tcp::acceptor& listener,
                                                         std::string code, protocol::DisplayName name, std::FILE* err,
                                                         PairLimits limits) {
  auto tls = agent::peer::tls::server_config(self, agent::peer::tls::PinnedPeerVerifier::pairing(store));
  if (!tls) co_return fail(std::move(tls.error()));

  auto lobby = std::make_shared<Lobby>(co_await asio::this_coro::executor, limits);
  auto attempts = [&]() -> asio::awaitable<Result<PairingOutcome>> {
    for (unsigned failed = 0;;) {
      auto caller = co_await lobby->next();
      if (!caller) co_return fail("cancelled at the deadline");
      auto attempt = co_await pair_responder(std::move(*caller), *tls, self, store, code, name);
      // An attempt the deadline cut short is no failed attempt: nothing is
      // said of it, and the deadline's own answer wins.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return fail("cancelled at the deadline");
      if (attempt && *attempt) co_return std::move(**attempt);
      if (attempt) continue;
      if (++failed >= limits.attempts)
        co_return fail(std::move(attempt.error())
                           .context(fmt::format("{} connections failed to pair; the code is spent. Run `nimbrelctl "
                                                "agent pair` again for a fresh one.",
                                                limits.attempts)));
      write_out(err, fmt::format("  a connection did not pair ({}); still waiting ({} of {} attempts used)\n",
                                 attempt.error().message(), failed, limits.attempts));
    }
  };
  auto serve = [&]() -> asio::awaitable<Result<PairingOutcome>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (lobby->accept(listener) || attempts());
    if (first.index() == 0) co_return fail("stopped accepting");
    co_return std::move(std::get<1>(first));
  };
  // One deadline over every attempt: when it passes, the accept or the
  // ceremony under way is cancelled.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.deadline);
  auto outcome = co_await agent::peer::before(deadline, serve());
  lobby->close();
  if (!outcome) co_return fail(fmt::format("nobody paired within {} seconds", limits.deadline.count()));
  co_return std::move(*outcome);
}

Status agent_pair(const core::Context& ctx, const AgentPairArgs& args) {
  return agent_pair_with(ctx, args, stdin, PairLimits{}, AgentProbe{});
}

Status agent_pair_with(const core::Context& ctx, const AgentPairArgs& args, std::FILE* in, const PairLimits& limits,
                       const AgentProbe& probe) {
  auto own = own_side(ctx);
  if (!own) return fail(std::move(own.error()));
  const agent::identity::Identity& self = own->identity;
  const agent::pins::PinStore& store = own->store;
  auto code = agent::pairing::PairingCode::generate();
  if (!code) return fail(std::move(code.error()));

  auto io = start_runtime();
  if (!io) return fail(std::move(io.error()));
  // Bound before anything is shown: a code nobody can reach is no use.
  auto listener = bind_pairing_listener(**io, args.port, probe);
  if (!listener) return fail(std::move(listener.error()));

  auto addresses = agent::fabric::local_reachable_addresses(ctx.runner);
  const std::string fallback = core::platform::hostname_or(ctx.env, kHostFallback);
  const std::string targets =
      peer_add_targets(addresses ? *addresses : std::vector<protocol::NodeAddress>{}, fallback, args.port);
  write_out(ctx.out, fmt::format("\n  Pairing code:  {}\n\n  On the other machine, run:\n"
                                 "      nimbrelctl peer add {} --code {}\n"
                                 "\n  This code is good for {} seconds and for {} attempts.\n  Waiting…\n",
                                 code->grouped(), targets, code->digits(), limits.deadline.count(), limits.attempts));

  auto outcome =
      run_until_done(**io, wait_for_pairing(self, store, *listener, std::string(code->digits()),
                                            agent::discovery::local_display_name(ctx.env), ctx.err, limits));
  if (!outcome) return fail(std::move(outcome.error()));

  write_out(ctx.out, fmt::format("\n  Verification words:  {}\n\n"
                                 "  The other machine is showing the same words. If it is not,\n"
                                 "  answer no — something is relaying this connection.\n\n"
                                 "  Do they match? [y/N] ",
                                 outcome->verification));
  auto yes = read_yes(ctx.out, in);
  if (!yes) return fail(std::move(yes.error()));
  if (!*yes) {
    write_out(ctx.out, "Nothing was trusted.\n");
    return {};
  }
  return pin_and_report(store, *outcome, unix_now(ctx.clock), std::nullopt, ctx.out);
}

}  // namespace nimbrel::cli
