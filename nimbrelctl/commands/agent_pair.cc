#include "nimbrelctl/commands/agent_pair.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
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
#include "nimbrelctl-agent/spawn.h"
#include "nimbrelctl-core/docker/quote.h"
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

// One wait for a pairing. Every caller of the pairing listener is heard out
// in a task of its own, side by side, under the agent's own bounds on a
// caller that has not proved itself (daemon/unproven.h): the budget of new
// handshakes, the bound on such callers held at once, the first-bytes and
// handshake deadlines. A caller proves itself only by offering its half of
// the code exchange; only then does it take one of the code's attempts,
// and only when that exchange fails is the attempt a failed one. So a
// scanner, a silent or stalled caller, a TLS handshake that fails, or a
// running agent's poll (it trades hellos and hangs up) spends nothing, and
// a flood of them never keeps the person pairing waiting behind it.
class Pairing : public std::enable_shared_from_this<Pairing> {
 public:
  Pairing(const asio::any_io_executor& io, const PairLimits& limits, asio::ssl::context tls,
          agent::identity::Identity self, std::string code, protocol::DisplayName name, std::FILE* err)
      : limits_(limits),
        admission_(agent::daemon::Admission::make(limits.admission)),
        tls_(std::move(tls)),
        self_(std::move(self)),
        code_(std::move(code)),
        name_(std::move(name)),
        err_(err),
        bell_(io) {
    bell_.expires_at(asio::steady_timer::time_point::max());
  }

  // Accepts on `listener` until cancelled. Failed accepts in a row wait a
  // little longer each time, and the first of a run is said.
  asio::awaitable<void> accept(tcp::acceptor& listener) {
    agent::daemon::AcceptBackoff backoff;
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
      auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        const auto step = backoff.failed();
        if (step.report)
          write_out(err_, fmt::format("  could not accept a connection ({}); still waiting\n",
                                      agent::peer::stream_error(ec).message()));
        pause.expires_after(step.wait);
        if (auto [stopped] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable)); stopped) co_return;
        continue;
      }
      backoff.succeeded();
      auto unproven = agent::daemon::Unproven::admit(*admission_, socket, limits_.handshake);
      if (!unproven) continue;  // gone already, or over the budget: closed as it goes out of scope
      agent::spawn(listener.get_executor(), hear(shared_from_this(), std::move(socket), std::move(*unproven)),
                   "hearing a caller of the pairing listener", err_);
    }
  }

  // The first pairing, or the error of a code whose attempts all failed;
  // nothing when cancelled first.
  asio::awaitable<std::optional<Result<PairingOutcome>>> outcome() {
    while (!result_) {
      co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Awaited on a line of its own: g++ 12 builds a co_await inside `&&`
      // or `||` into a coroutine that traps when it resumes.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (!result_ && state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    co_return std::move(*result_);
  }

  // The wait is over: nothing more is said of the callers still being
  // heard, nor taken from them; each ends at its own limit, or with the
  // command.
  void close() { closed_ = true; }

 private:
  static asio::awaitable<void> hear(std::shared_ptr<Pairing> p, tcp::socket socket,
                                    agent::daemon::Unproven unproven) {
    namespace peer = agent::peer;
    const bool spoke = co_await unproven.spoke(socket, p->limits_.first_bytes);
    if (!spoke || p->closed_) co_return;
    Stream stream(std::move(socket), p->tls_);
    auto shaken = co_await unproven.before(peer::tls::handshake(stream, asio::ssl::stream_base::server));
    if (!shaken || !*shaken || p->closed_) co_return;
    auto caller = peer::tls::connected_peer(stream.native_handle());
    if (!caller) co_return;
    auto binding = agent::pairing::binding_from_server(stream.native_handle());
    if (!binding) co_return;
    auto offer = co_await unproven.before(peer::pair::hear_offer(stream, p->name_));
    if (!offer || !*offer || p->closed_) co_return;
    unproven.proved();
    if (p->begun_ >= p->limits_.attempts) co_return;  // every attempt is under way or spent
    ++p->begun_;

    asio::steady_timer limit(stream.get_executor(), p->limits_.ceremony);
    auto outcome = co_await peer::before(
        limit, peer::pair::answer_offer(stream, std::move(**offer), p->self_, p->code_, caller->id, *binding));
    p->finished(outcome ? std::move(*outcome)
                        : fail(fmt::format("it did not finish within {}", peer::duration_text(p->limits_.ceremony))),
                unproven.from());
  }

  // What one attempt of the code came to.
  void finished(Result<PairingOutcome> attempt, const boost::asio::ip::address& from) {
    if (closed_ || result_) return;
    if (attempt) {
      result_ = std::move(attempt);
      bell_.cancel();
      return;
    }
    if (++failed_ >= limits_.attempts) {
      result_ = fail(std::move(attempt.error())
                         .context(fmt::format("{} connections failed to pair; the code is spent. Run `nimbrelctl "
                                              "agent pair` again for a fresh one.",
                                              limits_.attempts)));
      bell_.cancel();
      return;
    }
    write_out(err_, fmt::format("  a connection from {} did not pair ({}); still waiting ({} of {} attempts used)\n",
                                from.to_string(), attempt.error().message(), begun_, limits_.attempts));
  }

  const PairLimits limits_;
  std::shared_ptr<agent::daemon::Admission> admission_;
  asio::ssl::context tls_;
  const agent::identity::Identity self_;
  const std::string code_;
  const protocol::DisplayName name_;
  std::FILE* err_;
  asio::steady_timer bell_;  // rung when there is a result
  std::optional<Result<PairingOutcome>> result_;
  unsigned begun_ = 0;   // attempts of the code under way or over
  unsigned failed_ = 0;  // of those, failed
  bool closed_ = false;
};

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

  const auto io = co_await asio::this_coro::executor;
  auto pairing = std::make_shared<Pairing>(io, limits, std::move(*tls), std::move(self), std::move(code),
                                           std::move(name), err);
  auto serve = [&]() -> asio::awaitable<std::optional<Result<PairingOutcome>>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (pairing->accept(listener) || pairing->outcome());
    if (first.index() == 0) co_return Result<PairingOutcome>(fail("stopped accepting"));
    co_return std::move(std::get<1>(first));
  };
  // One deadline over the whole wait: when it passes, the accept and every
  // caller still being heard are abandoned.
  asio::steady_timer deadline(io, limits.deadline);
  auto outcome = co_await agent::peer::before(deadline, serve());
  pairing->close();
  if (!outcome || !*outcome) co_return fail(fmt::format("nobody paired within {} seconds", limits.deadline.count()));
  co_return std::move(**outcome);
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
                                 code->grouped(), core::docker::shell_quote(targets), code->digits(),
                                 limits.deadline.count(), limits.attempts));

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
