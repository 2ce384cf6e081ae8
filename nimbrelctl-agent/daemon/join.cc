#include "nimbrelctl-agent/daemon/join.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pinning.h"
#include "nimbrelctl-core/io/write_out.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/deadline.h"

namespace nimbrel::agent::daemon {

namespace asio = boost::asio;

namespace {

// The responder itself, on the strand its time limit shares with it.
asio::awaitable<void> respond_here(peer::PeerStream& stream, Unproven& unproven,
                                   std::shared_ptr<const JoinResponderContext> context) {
  const JoinResponderContext& c = *context;
  SSL* ssl = stream.native_handle();
  auto joiner = peer::tls::connected_peer(ssl);
  if (!joiner) co_return;
  auto binding = pairing::binding_from_server(ssl);
  if (!binding) co_return;

  // Until the joiner offers its half of the exchange it has put nothing to
  // the code: it is let go as any unproven connection is, and costs the
  // invitation nothing.
  auto offer = co_await unproven.before(peer::pair::hear_offer(stream, c.name));
  if (!offer || !*offer) co_return;
  unproven.proved();
  auto attempt = c.window->begin_attempt();
  if (!attempt) co_return;

  asio::steady_timer deadline(co_await asio::this_coro::executor, c.limit);

  // The line to print, set once the decision is taken: whatever happens to
  // the last frame afterwards, it says what this machine now trusts.
  std::optional<std::string> line;
  const auto decide = [&](const pairing::PairingOutcome& outcome) -> Status {
    auto allow_control = c.window->consume(attempt->invitation);
    if (!allow_control) {
      line = refusal_text(outcome.peer);
      return fail(*line);
    }
    // The invitation is used up from here on, whether or not the pin holds.
    const protocol::DisplayName name(outcome.name);
    const auto now = c.clock.unix_seconds();
    Status pinned = fleet::pinning::record_pairing(c.pins, outcome.peer, outcome.public_key, name,
                                                   now > 0 ? static_cast<std::uint64_t>(now) : 0, std::nullopt,
                                                   *allow_control);
    if (!pinned) {
      line = not_recorded_text(outcome.peer, pinned.error());
      return fail(*line);
    }
    line = fmt::format("paired with {} ({}) \u2014 verification words: {}", name.str(), outcome.peer.short_form(),
                       outcome.verification);
    return {};
  };

  auto outcome = co_await peer::before(
      deadline, peer::pair::answer_offer(stream, std::move(**offer), c.identity, std::string(attempt->code.digits()),
                                         joiner->id, *binding, decide));
  if (!line) {
    // The ceremony failed before the decision: a spent attempt, which the
    // person who minted the code should hear of, with where it came from.
    const Error why = !outcome ? Error(fmt::format("it did not finish within {}", peer::duration_text(c.limit)))
                               : outcome->error();
    line = failed_attempt_text(attempt->number, joining::JoinWindow::kMaxAttempts, unproven.from().to_string(),
                               joiner->id, why);
  }
  core::io::write_out(c.log, *line + "\n");
}

}  // namespace

std::string refusal_text(const protocol::NodeId& joiner) {
  return fmt::format(
      "refusing {}: that invitation was already used by another machine. Mint a fresh one to add this node.",
      joiner.short_form());
}

std::string not_recorded_text(const protocol::NodeId& joiner, const Error& error) {
  return fmt::format(
      "pairing with {} completed but could not be recorded: {}. It was refused, so neither machine trusts the other.",
      joiner.short_form(), error.joined(": "));
}

std::string failed_attempt_text(unsigned n, unsigned most, const std::string& address,
                                const protocol::NodeId& joiner, const Error& why) {
  const std::string next = n >= most ? "The join code is spent: mint a fresh one to add a machine."
                                     : "If that was not the machine you are adding, something at that address is "
                                       "trying the code.";
  return fmt::format("join attempt {} of {} from {} ({}) failed: {}. {}", n, most, address, joiner.short_form(),
                     why.joined(": "), next);
}

asio::awaitable<void> join_responder(peer::PeerStream& stream, Unproven& unproven,
                                     std::shared_ptr<const JoinResponderContext> context) {
  // A strand of its own, so that the time limit cancelling the ceremony
  // never races it on a multi-threaded runtime.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, respond_here(stream, unproven, std::move(context)), asio::use_awaitable);
}

}  // namespace nimbrel::agent::daemon
