/*
 * Judges the frames of the pairing ceremony one at a time: a step takes a frame already read and
 * yields what the next step needs or the failure that ends the ceremony. Nothing here touches the
 * stream or keeps state; the templates in pair.h move the frames and call hello first, then
 * offered on a responder or already_trusted on an initiator, then exchange, confirmation and
 * acceptance. In offered, exchange, confirmation and acceptance, a pair_refused frame becomes
 * refusal_message's text.
 */
#include "nimbrelctl-agent/peer/pair.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/logs.h"

namespace nimbrel::agent::peer::pair {
namespace {

// The one version of the peer protocol that pairing speaks, and the highest
// this node understands on a peer link.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kVersionMax = 2;

// Null when the frame holds another alternative. The pointer aims into `frame` and is good only
// while that frame lives.
template <class T>
const T* as(const PeerFrame& frame) {
  return std::get_if<T>(&frame.value);
}

// The SPAKE2 message a pairing frame carries; pair_start and pair_answer
// alike. The refusal message; "expected a pairing message, got {}".
Result<const std::string*> pairing_message(const PeerFrame& received) {
  if (const auto* start = as<PeerFrame::PairStart>(received)) return &start->message;
  if (const auto* answer = as<PeerFrame::PairAnswer>(received)) return &answer->message;
  if (const auto* refused = as<PeerFrame::PairRefused>(received)) return fail(refusal_message(refused->reason));
  return fail(fmt::format("expected a pairing message, got {}", received.debug_text()));
}

}  // namespace

std::string refusal_message(std::string_view reason) {
  return fmt::format("the other node refused: {}", logs::sanitize(reason));
}

// `vouched` has to stay unset, since already_trusted counts even an empty list as present: a
// ceremony cut off after the hellos would then be reported as a machine that already trusts this
// one.
PeerFrame::Hello ceremony_hello(const protocol::DisplayName& name) {
  return PeerFrame::Hello{
      .version = kVersion,
      .name = name.str(),
      .can_launch = true,
      .accelerator = "",
      .os = std::string(discovery::local_os()),
      .addresses = {},
      .version_max = kVersionMax,
      .vouched = std::nullopt,
  };
}

namespace step {

Result<std::string> hello(const PeerFrame& received) {
  const auto* h = as<PeerFrame::Hello>(received);
  if (!h) return fail(fmt::format("expected a hello, got {}", received.debug_text()));
  // Only `version` is compared: a hello with version 1 and version_max 2 passes, one with version
  // 2 fails.
  if (h->version != kVersion)
    return fail(fmt::format("this node speaks peer protocol {}, the other speaks {}", kVersion, h->version));
  return h->name;
}

Result<pairing::Confirmation> exchange(const PeerFrame& received, pairing::Exchange& exchange) {
  auto message = pairing_message(received);
  if (!message) return fail(std::move(message.error()));
  auto bytes = core::from_hex(**message);
  if (!bytes) return fail("peer sent a malformed pairing message", ErrorKind::InvalidInput);
  return exchange.finish(*bytes);
}

// Looks at the kind of frame, not its text: a message that is not hexadecimal passes here and
// fails in `exchange`, after answer_offer has sent this side's half.
Status offered(const PeerFrame& received) {
  auto message = pairing_message(received);
  if (!message) return fail(std::move(message.error()));
  return {};
}

std::optional<std::string> already_trusted(const PeerFrame& their_hello, const Result<PeerFrame>& received,
                                           const protocol::NodeId& self) {
  const auto* hello = as<PeerFrame::Hello>(their_hello);
  if (!hello) return std::nullopt;
  const bool vitals = received && as<PeerFrame::Vitals>(*received);
  const bool pairing = received && (as<PeerFrame::PairStart>(*received) || as<PeerFrame::PairAnswer>(*received) ||
                                    as<PeerFrame::PairRefused>(*received));
  // Vitals settle it whatever the hello said. Without them, a vouched list and a failed read give
  // the message, while a vouched list and a pair_answer give nothing. No vouched list and a failed
  // read also give nothing, so run_ceremony reports the read's own failure.
  if (!vitals && (!hello->vouched || pairing)) return std::nullopt;
  const std::string name = protocol::DisplayName(hello->name).str();
  // The command is for the other machine, so the id in it is this node's own, not the peer's.
  return fmt::format(
      "{0} already trusts this machine: its agent answered as it answers a paired machine, not with a pairing, so "
      "nothing was pinned here. If the two are paired already, nothing needs doing. To pair them again, first run "
      "`nimbrelctl peer remove {1}` on {0}.",
      name, self.short_form());
}

Confirmed confirmation(const PeerFrame& received, const pairing::Confirmation& confirmation) {
  if (const auto* confirm = as<PeerFrame::PairConfirm>(received)) {
    // Text that is not hexadecimal is a MAC that cannot be right.
    auto mac = core::from_hex(confirm->mac);
    Status verified = confirmation.verify(mac ? std::span<const std::uint8_t>(*mac) : std::span<const std::uint8_t>());
    return {std::move(verified), !verified};
  }
  if (const auto* refused = as<PeerFrame::PairRefused>(received)) return {fail(refusal_message(refused->reason))};
  return {fail(fmt::format("expected key confirmation, got {}", received.debug_text()))};
}

Result<std::string> acceptance(const PeerFrame& received, const protocol::NodeId& peer) {
  if (const auto* accepted = as<PeerFrame::PairAccepted>(received)) {
    // Callers get the key only past this check, so settle can put it in the outcome without
    // checking it again.
    if (Status matches = identity::verify_key_matches(peer, accepted->public_key); !matches)
      return fail(std::move(matches.error()).context("the key offered for pinning is not the key that authenticated"));
    return accepted->public_key;
  }
  if (const auto* refused = as<PeerFrame::PairRefused>(received)) return fail(refusal_message(refused->reason));
  return fail(fmt::format("expected an acceptance, got {}", received.debug_text()));
}

}  // namespace step
}  // namespace nimbrel::agent::peer::pair
