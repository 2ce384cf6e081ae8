/*
 * Runs a pairing ceremony with one machine and returns what a person needs to confirm it. Both
 * entry points refuse a malformed code or a missing hook before dialling, take their addresses
 * from a sighting or from typed text, and hand them to one shared loop that dials them in order.
 * Nothing is pinned here: the result is only returned, and trusting it is a separate call on
 * LocalFleet.
 */
#include "nimbrelctl-agent/fleet/pairing.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/manual.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/local_state.h"

namespace nimbrel::agent::fleet {
namespace {

constexpr std::string_view kBadCode = "a pairing code is 8 digits";
constexpr std::string_view kNoTransport = "this agent has no peer transport, so it cannot run a pairing ceremony";

// Keeps the address that completed the ceremony and drops its port.
PendingPairing pending(Answered answered) {
  return PendingPairing{
      .public_key = std::move(answered.outcome.public_key),
      .name = std::move(answered.outcome.name),
      .address = discovery::without_scope(answered.address.address()).to_string(),
      .verification = std::move(answered.outcome.verification),
      .node = answered.outcome.peer,
  };
}

}  // namespace

// The brackets keep an IPv6 address's own colons apart from the one before the port.
std::string socket_text(const SocketAddress& address) {
  auto ip = address.address();
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.port());
  return fmt::format("{}:{}", ip.to_string(), address.port());
}

boost::asio::awaitable<Result<Answered>> dial_in_turn(const PairingHook& hook, std::vector<SocketAddress> addresses,
                                                      std::string code) {
  std::string failures;
  bool all_silent = true;
  if (addresses.empty()) failures = "no address to try";
  for (const auto& address : addresses) {
    auto outcome = co_await hook.attempt(address, code);
    if (outcome) co_return Answered{std::move(*outcome), address};
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", socket_text(address), outcome.error().joined());
    // With three addresses, a silent first and a refusing second, the error lists two failures and
    // the third is never dialled.
    if (!hook.nothing_answered(outcome.error())) {
      all_silent = false;
      break;
    }
  }
  // An empty list also leaves all_silent true, so it is tested apart and keeps its own wording.
  if (!addresses.empty() && all_silent) failures += ": no address answered";
  co_return fail(fmt::format("could not pair over any advertised address \u2014 {}", failures));
}

FleetView::PairingTask LocalFleet::pair(protocol::NodeId node, std::string code) const {
  if (!pairing::looks_like_code(code)) co_return fail(std::string(kBadCode));
  // This is a copy, so pruning the sighting during the ceremony does not disturb it.
  std::optional<discovery::Beacon> beacon = state_->sightings.beacon(node);
  if (!beacon) co_return fail("that node is not visible on this network");
  // Held in the coroutine's frame, because dial_in_turn takes the hook by reference and may be
  // suspended for long.
  std::shared_ptr<const PairingHook> hook = pairing_;
  if (!hook) co_return fail(std::string(kNoTransport));
  std::vector<SocketAddress> addresses;
  for (const auto& ip : beacon->addresses) addresses.emplace_back(ip, beacon->port);
  if (addresses.empty()) co_return fail(fmt::format("{} advertised no address to dial", beacon->name.str()));
  auto answered = co_await dial_in_turn(*hook, std::move(addresses), std::move(code));
  if (!answered) co_return fail(std::move(answered.error()));
  // Another machine may answer at an advertised address, so the identity from the ceremony must
  // match the selected one. A mismatch ends the attempt, and later addresses are not tried.
  if (answered->outcome.peer != node)
    co_return fail(fmt::format("reached {} at {}, but {} was selected", answered->outcome.peer.short_form(),
                               socket_text(answered->address), node.short_form()));
  co_return pending(std::move(*answered));
}

FleetView::PairingTask LocalFleet::pair_at(std::string target, std::string code) const {
  if (!pairing::looks_like_code(code)) co_return fail(std::string(kBadCode));
  std::shared_ptr<const PairingHook> hook = pairing_;
  if (!hook) co_return fail(std::string(kNoTransport));
  auto addresses = discovery::resolve_manual(target, discovery::kPeerPort);
  if (!addresses) co_return fail(std::move(addresses.error()));
  if (addresses->empty()) co_return fail(fmt::format("{} resolved to no address", target));
  // Whoever answers is accepted: the person compares the verification code
  // before anything is trusted.
  auto answered = co_await dial_in_turn(*hook, std::move(*addresses), std::move(code));
  if (!answered) co_return fail(std::move(answered.error()));
  co_return pending(std::move(*answered));
}

}  // namespace nimbrel::agent::fleet
