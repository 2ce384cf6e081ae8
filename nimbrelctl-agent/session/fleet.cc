/*
 * Carries out a browser session's fleet requests on top of the shared fleet and join window.
 * Pairing takes two requests: an exchange with the other machine leaves its outcome in
 * pending_exchange_ together with a deadline, and a later confirmation or rejection takes it out
 * again. There is one such slot for each session, so a new exchange replaces the one before it.
 * Trust is written only on confirmation, through work handed to the pool. Inviting a machine goes
 * the other way round: a code is minted here and sent out with the addresses to dial.
 */
#include "nimbrelctl-agent/session/fleet.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "nimbrelctl-agent/session/answers.h"
#include "nimbrelctl-agent/session/session.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::session {

namespace asio = boost::asio;
using protocol::LinkClass;
using protocol::NodeId;
using protocol::msg::AgentError;

namespace {

ServerMsg decision(std::uint32_t id, const NodeId& node, bool trusted, std::string_view detail) {
  return ServerMsg{ServerMsg::PairDecision{id, node, trusted, std::string(detail)}};
}

// The order a joining machine should try this machine's links in; virtual
// and loopback links lead nowhere another machine can use.
std::optional<int> invitation_rank(LinkClass c) {
  // Lower numbers are tried first, and nullopt drops the link from the invitation altogether.
  switch (c) {
    case LinkClass::InfiniBand: return 0;
    case LinkClass::Roce: return 1;
    case LinkClass::Ethernet: return 2;
    case LinkClass::Wireless: return 3;
    case LinkClass::Unverified: return 4;
    case LinkClass::Virtual:
    case LinkClass::Loopback: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string pin_not_written(std::string_view error, const NodeId& node) {
  return fmt::format(
      "the exchange completed but the pin could not be written: {}. This machine does not trust {} \u2014 pair again "
      "once that is fixed.",
      error, node.short_form());
}

std::string not_accepting_warning(std::uint16_t port) {
  return fmt::format(
      "warning: minting a join code while this machine's peer channel is not accepting on {}. Until it is, nothing "
      "can complete this join \u2014 the far machine will see \"Connection refused\".",
      port);
}

std::vector<std::string> invitation_addresses(const std::vector<protocol::NodeDescriptor>& nodes) {
  auto own = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.is_local; });
  if (own == nodes.end()) return {};
  // Holds pointers into `nodes`, which stay good because the caller's vector outlives this call;
  // the address texts are copied out at the end.
  std::vector<std::pair<int, const protocol::NodeAddress*>> usable;
  for (const protocol::NodeAddress& a : own->addresses)
    if (auto rank = invitation_rank(a.link_class)) usable.emplace_back(*rank, &a);
  // The sort must be stable to keep the listing's order within a class: wireless A, Ethernet B,
  // loopback C, Ethernet D rank 3, 2, none, 2 and come out as B, D, A.
  std::stable_sort(usable.begin(), usable.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  out.reserve(usable.size());
  for (const auto& [rank, address] : usable) out.push_back(address->addr);
  return out;
}

// Needs state_->fleet to be set, as it is used here without a test.
bool Session::is_local_node(const NodeId& node) const {
  const auto listed = state_->fleet->nodes();
  return std::any_of(listed.begin(), listed.end(), [&](const auto& n) { return n.id == node && n.is_local; });
}

// Without a fleet the answer is an empty list, not a not_ready error.
ServerMsg Session::nodes(std::uint32_t id) const {
  ServerMsg::Nodes answer{id, {}};
  if (state_->fleet) answer.nodes = state_->fleet->nodes();
  return ServerMsg{std::move(answer)};
}

// Overwrites whatever exchange was waiting, so its words can no longer be confirmed. The deadline
// comes from clock_, and the `now` given to confirm_pairing has to be read from the same clock.
void Session::keep_pending(fleet::PendingPairing outcome) {
  pending_exchange_ = PendingExchange{std::move(outcome), clock_.now() + kPendingExchangeLifetime};
}

asio::awaitable<ServerMsg> Session::pair_peer(std::uint32_t id, NodeId node, std::string code) {
  auto attempt = state_->fleet->pair(node, std::move(code));
  auto paired = co_await std::move(attempt);
  if (!paired) {
    // A failed attempt also discards an earlier exchange still waiting, so a confirmation after it
    // finds nothing to trust.
    pending_exchange_.reset();
    co_return ServerMsg{ServerMsg::PairResult{id, node, false, std::nullopt, paired.error().joined(": ")}};
  }
  // Copied before the outcome is moved into the pending slot; the other way round the answer would
  // read a moved-from string.
  std::string verification = paired->verification;
  keep_pending(std::move(*paired));
  co_return ServerMsg{ServerMsg::PairResult{id, node, true, std::move(verification), ""}};
}

// Works as pair_peer does, but the caller knows only where to dial: the machine's id, name and
// address come from the exchange, and a failure therefore names no node.
asio::awaitable<ServerMsg> Session::pair_peer_at(std::uint32_t id, std::string target, std::string code) {
  auto attempt = state_->fleet->pair_at(std::move(target), std::move(code));
  auto paired = co_await std::move(attempt);
  if (!paired) {
    pending_exchange_.reset();
    co_return ServerMsg{
        ServerMsg::PairAtResult{id, std::nullopt, "", "", false, std::nullopt, paired.error().joined(": ")}};
  }
  ServerMsg::PairAtResult answer{id, paired->node, paired->name, paired->address, true, paired->verification, ""};
  keep_pending(std::move(*paired));
  co_return ServerMsg{std::move(answer)};
}

Action Session::confirm_pairing(std::uint32_t id, const NodeId& node, bool allow_control,
                                core::io::Clock::Instant now) {
  // Taken out first: whatever the answer, these words are spent.
  std::optional<PendingExchange> pending = std::exchange(pending_exchange_, std::nullopt);
  if (!pending) return answer(decision(id, node, false, kNoExchange));
  // The exchange is already out of its slot, so naming the wrong machine costs the user a new
  // pairing, not just another try.
  if (pending->outcome.node != node) return answer(decision(id, node, false, kNotThatMachine));
  // The deadline itself is already too late.
  if (now >= pending->deadline) return answer(decision(id, node, false, kWordsTooOld));
  if (!state_->fleet) return answer(not_ready(id));
  // Writing the pin reads and writes the pin store.
  return RunOnPool{[this, id, outcome = std::move(pending->outcome), allow_control] {
    return answer(trust(id, outcome, allow_control));
  }};
}

// Runs on the pool as the last step of confirm_pairing. The decision says trusted only once the
// fleet reports success; a failed write is answered as untrusted, with the reason.
ServerMsg Session::trust(std::uint32_t id, const fleet::PendingPairing& pending, bool allow_control) {
  const NodeId& node = pending.node;
  if (Status trusted = state_->fleet->trust(pending, allow_control); !trusted)
    return decision(id, node, false, pin_not_written(trusted.error().message(), node));
  return decision(id, node, true, "");
}

// Drops the waiting exchange whichever machine `node` names; the id is only echoed in the
// decision.
ServerMsg Session::reject_pairing(std::uint32_t id, const NodeId& node) {
  const bool was_pending = std::exchange(pending_exchange_, std::nullopt).has_value();
  return decision(id, node, false, was_pending ? "" : kNothingToReject);
}

ServerMsg Session::unpair(std::uint32_t id, const NodeId& node) {
  if (!state_->fleet) return not_ready(id);
  auto removed = state_->fleet->unpair(node);
  if (!removed)
    return ServerMsg{ServerMsg::Error{id, AgentError{AgentError::InvalidMessage{removed.error().joined(": ")}}}};
  // Not trusted is the right answer in both cases, and the detail tells a pairing just removed
  // (empty) from one that did not exist.
  return decision(id, node, false, *removed ? "" : kNotPaired);
}

ServerMsg Session::mint_join(std::uint32_t id, bool allow_control) {
  if (!state_->join_window) return not_ready(id);
  // A missing port and a port of 0 both count as not accepting.
  if (!state_->accepting_port || state_->accepting_port->load() == 0) {
    // Minted all the same: the listener may bind any moment now.
    fmt::print(log_, "{}\n", not_accepting_warning(protocol::kPeerPort));
    std::fflush(log_);
  }
  auto code = state_->join_window->mint(allow_control);
  if (!code) return not_ready(id);
  std::vector<std::string> addresses;
  // Without a fleet the invitation still carries its code, with no addresses to dial.
  if (state_->fleet) addresses = invitation_addresses(state_->fleet->nodes());
  return ServerMsg{ServerMsg::JoinInvitation{id, std::move(*code), std::move(addresses), kJoinInvitationSeconds}};
}

ServerMsg Session::revoke_join(std::uint32_t id) {
  if (state_->join_window) state_->join_window->revoke();
  // The same answer whether or not there was a window to revoke: no code, no addresses and 0
  // seconds left.
  return ServerMsg{ServerMsg::JoinInvitation{id, std::nullopt, {}, 0}};
}

}  // namespace nimbrel::agent::session
