#include "nimbrelctl/commands/agent_pair.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

// Connections that arrive while a ceremony runs wait here for their turn.
constexpr int kBacklog = 8;

constexpr std::string_view kHostFallback = "<this-machine>";

// One incoming connection, from accept to the end of the ceremony: the
// outcome, a failed attempt, or nothing when the caller was a machine this
// one pins that traded hellos and did not start pairing. That is a running
// agent's poll, still dialling this machine's peer port, and spending the
// code on it would leave nothing for the person typing it.
asio::awaitable<Result<std::optional<PairingOutcome>>> pair_responder(
    tcp::acceptor& listener, asio::ssl::context& tls, const agent::identity::Identity& self,
    const agent::pins::PinStore& store, const std::string& code, const protocol::DisplayName& name) {
  auto [accepted, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return fail(agent::peer::stream_error(accepted));
  Stream stream(std::move(socket), tls);

  if (auto shaken = co_await agent::peer::tls::handshake(stream, asio::ssl::stream_base::server); !shaken)
    co_return fail(std::move(shaken.error()).context("TLS handshake"));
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
  if (!ec) listener.listen(kBacklog, ec);
  if (ec) return fail(explain_pair_bind_failure(agent::peer::stream_error(ec), port, probe));
  return listener;
}

asio::awaitable<Result<PairingOutcome>> wait_for_pairing(agent::identity::Identity self, agent::pins::PinStore store,
                                                         tcp::acceptor& listener,
                                                         std::string code, protocol::DisplayName name, std::FILE* err,
                                                         PairLimits limits) {
  auto tls = agent::peer::tls::server_config(self, agent::peer::tls::PinnedPeerVerifier::pairing(store));
  if (!tls) co_return fail(std::move(tls.error()));

  auto attempts = [&]() -> asio::awaitable<Result<PairingOutcome>> {
    for (unsigned failed = 0;;) {
      auto attempt = co_await pair_responder(listener, *tls, self, store, code, name);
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
  // One deadline over every attempt: when it passes, the accept or the
  // ceremony under way is cancelled.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.deadline);
  auto outcome = co_await agent::peer::before(deadline, attempts());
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
