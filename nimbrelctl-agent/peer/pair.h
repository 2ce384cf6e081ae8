#pragma once
// The pairing ceremony: how two machines that share an eight-digit code,
// and a TLS 1.3 connection in which neither trusts the other yet, come to
// know each other's keys. Both ends run the same steps, in four exchanges:
//
//   1. hello          both introduce themselves (only the name is kept)
//   2. pair_start /   the SPAKE2 messages, keyed by the code and bound to
//      pair_answer    this TLS connection
//   3. pair_confirm   each proves it derived the same key over the same
//                     connection; a wrong code or a relay fails here
//   4. pair_accepted  each offers its public key, checked against the id
//                     that TLS authenticated
//
// In every exchange the initiator (the side that dialled) writes first and
// then reads; the responder reads, writes its own frame, and only then
// looks at what it read, so it always answers a step before it can notice
// that the step went wrong. The one exception is the initiator's half of
// the SPAKE2 exchange: the responder looks at it before it answers, since
// only a caller that offers one has put a guess at the code, and a code
// has only a few attempts to spend (a responder's `hear_offer`, then
// `answer_offer`). Nothing is pinned here: trusting the outcome, at once or
// after a person says yes, is the caller's decision. Time limits are the
// callers' too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/peer/wire.h"
#include "nimbrelctl-core/hex.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::peer::pair {

enum class PairingRole {
  Initiator,  // dialled: the TLS client
  Responder,  // accepted: the TLS server
};

// The reason sent in pair_refused when the other side's MAC does not verify.
inline constexpr std::string_view kConfirmationFailedReason = "key confirmation failed";

// "the other node refused: {}", the reason made safe to print: it comes
// from another machine.
std::string refusal_message(std::string_view reason);

// The introduction a ceremony sends, on both sides: version 1, this
// machine's name, can_launch true, no accelerator, this system's label, no
// addresses, version_max 2, no vouched list. The other hello fields are
// for the peer service and say nothing here.
PeerFrame::Hello ceremony_hello(const protocol::DisplayName& name);

// The judgement of each exchange, apart from the frames' travel, so that
// every answer a peer can give is decided in one place.
namespace step {

// The name from the peer's hello. "expected a hello, got {}"; "this node
// speaks peer protocol 1, the other speaks {}".
Result<std::string> hello(const PeerFrame& received);

// The peer's SPAKE2 message finishes the exchange. pair_start and
// pair_answer count alike on either side. "peer sent a malformed pairing
// message" (not hexadecimal); SPAKE2's own refusal; the refusal message;
// "expected a pairing message, got {}".
Result<pairing::Confirmation> exchange(const PeerFrame& received, pairing::Exchange& exchange);

// Whether `received` is the other side's half of the code exchange: a
// pairing message (pair_start and pair_answer count alike). The refusal
// message; "expected a pairing message, got {}".
Status offered(const PeerFrame& received);

// What an initiator reads when the machine it dialled still pins it: that
// machine's agent hands it to its peer service, whose hello carries a
// vouched list (a ceremony's never does) and whose next frame is its
// vitals, or, with no vitals to volunteer, the end of the link once it
// reads a pairing message it has no use for. The failure to give then:
// "{name} already trusts this machine …", saying what to do; nothing.
std::optional<std::string> already_trusted(const PeerFrame& their_hello, const Result<PeerFrame>& received,
                                           const protocol::NodeId& self);

// The peer's MAC. A MAC that is wrong, of a wrong length or not hexadecimal
// fails with pairing::kConfirmationFailed and `answer_with_refusal` set:
// the side that found it tells the other why it gives up.
struct Confirmed {
  Status status;
  bool answer_with_refusal = false;
};
Confirmed confirmation(const PeerFrame& received, const pairing::Confirmation& confirmation);

// The peer's public key, as sent, once it is proven to be the key whose id
// TLS authenticated: "the key offered for pinning is not the key that
// authenticated" over the check's own text; the refusal message; "expected
// an acceptance, got {}".
Result<std::string> acceptance(const PeerFrame& received, const protocol::NodeId& peer);

}  // namespace step

// One exchange on the wire in `role`'s order: the initiator writes `mine`
// then reads; the responder reads, then writes `mine`. The frame read, or
// the first read or write failure.
template <class Stream>
boost::asio::awaitable<Result<PeerFrame>> trade(PairingRole role, Stream& stream, const PeerFrame& mine) {
  if (role == PairingRole::Initiator) {
    if (auto sent = co_await write_frame(stream, mine); !sent) co_return fail(std::move(sent.error()));
    co_return co_await read_frame(stream);
  }
  auto received = co_await read_frame(stream);
  if (!received) co_return fail(std::move(received.error()));
  if (auto sent = co_await write_frame(stream, mine); !sent) co_return fail(std::move(sent.error()));
  co_return received;
}

// A responder's last word, taken once the initiator's acceptance has
// arrived and checked out and before its own goes: a responder that trusts
// the initiator at once (the agent answering a join) records that trust
// here, so that the initiator is told it was accepted only when it was. An
// error refuses: its message travels as the refusal's reason instead of
// this side's acceptance, and the ceremony fails with it.
using Decision = std::function<Status(const pairing::PairingOutcome&)>;

// What a responder has heard before the code has any part in it: the
// caller's name, from its hello, and its half of the code exchange, not yet
// answered.
struct Offer {
  std::string name;
  PeerFrame message;
};

// The steps both roles share once the code exchange is made: the key
// confirmation, then the acceptances (with `decide`, a responder's own
// after the initiator's).
template <class Stream>
boost::asio::awaitable<Result<pairing::PairingOutcome>> settle(PairingRole role, Stream& stream,
                                                               const identity::Identity& self,
                                                               const protocol::NodeId& peer,
                                                               const pairing::Confirmation& confirmation,
                                                               std::string peer_name, Decision decide) {
  const PeerFrame proof{PeerFrame::PairConfirm{core::to_hex(confirmation.mine())}};
  auto received = co_await trade(role, stream, proof);
  if (!received) co_return fail(std::move(received.error()));
  auto confirmed = step::confirmation(*received, confirmation);
  if (!confirmed.status) {
    if (confirmed.answer_with_refusal) {
      // The failure is ours to report whether or not the peer hears why.
      const PeerFrame refusal{PeerFrame::PairRefused{std::string(kConfirmationFailedReason)}};
      (void)co_await write_frame(stream, refusal);
    }
    co_return fail(std::move(confirmed.status.error()));
  }

  const PeerFrame accepted{PeerFrame::PairAccepted{self.public_key_hex()}};
  if (role == PairingRole::Responder && decide) {
    received = co_await read_frame(stream);
    if (!received) co_return fail(std::move(received.error()));
    auto key = step::acceptance(*received, peer);
    Status verdict;
    std::optional<pairing::PairingOutcome> outcome;
    if (!key) {
      verdict = fail(std::move(key.error()));
    } else {
      outcome = pairing::PairingOutcome{std::move(*key), std::move(peer_name), confirmation.verification_words(), peer};
      verdict = decide(*outcome);
    }
    if (!verdict) {
      // The initiator waits for this side's acceptance: tell it why there
      // is none rather than leave it to a closed connection.
      const PeerFrame refusal{PeerFrame::PairRefused{verdict.error().message()}};
      (void)co_await write_frame(stream, refusal);
      co_return fail(std::move(verdict.error()));
    }
    if (auto sent = co_await write_frame(stream, accepted); !sent) co_return fail(std::move(sent.error()));
    co_return std::move(*outcome);
  }
  received = co_await trade(role, stream, accepted);
  if (!received) co_return fail(std::move(received.error()));
  auto key = step::acceptance(*received, peer);
  if (!key) co_return fail(std::move(key.error()));
  co_return pairing::PairingOutcome{std::move(*key), std::move(peer_name), confirmation.verification_words(), peer};
}

// A responder's first steps on `stream`, an established TLS connection: the
// hellos traded (`name` is this machine's), then the caller's pairing
// message read. Its failures: the hello's, the read's, step::offered's.
// Nothing is answered yet, and nothing here depends on the code.
template <class Stream>
boost::asio::awaitable<Result<Offer>> hear_offer(Stream& stream, protocol::DisplayName name) {
  const PeerFrame hello{ceremony_hello(name)};
  auto received = co_await trade(PairingRole::Responder, stream, hello);
  if (!received) co_return fail(std::move(received.error()));
  auto peer_name = step::hello(*received);
  if (!peer_name) co_return fail(std::move(peer_name.error()));
  received = co_await read_frame(stream);
  if (!received) co_return fail(std::move(received.error()));
  if (Status offer = step::offered(*received); !offer) co_return fail(std::move(offer.error()));
  co_return Offer{std::move(*peer_name), std::move(*received)};
}

// The rest of a responder's ceremony once it spends an attempt of `code`
// on `offer`: its own half of the exchange, then `settle`. The other
// arguments are run_ceremony's.
template <class Stream>
boost::asio::awaitable<Result<pairing::PairingOutcome>> answer_offer(Stream& stream, Offer offer,
                                                                     const identity::Identity& self, std::string code,
                                                                     protocol::NodeId peer, pairing::Binding binding,
                                                                     Decision decide = nullptr) {
  if (!pairing::looks_like_code(code)) co_return fail("a pairing code is 8 digits");
  auto started = pairing::Exchange::start(code, self.node_id(), peer, binding);
  const PeerFrame answer{PeerFrame::PairAnswer{core::to_hex(started.message)}};
  if (auto sent = co_await write_frame(stream, answer); !sent) co_return fail(std::move(sent.error()));
  auto confirmation = step::exchange(offer.message, started.exchange);
  if (!confirmation) co_return fail(std::move(confirmation.error()));
  co_return co_await settle(PairingRole::Responder, stream, self, peer, *confirmation, std::move(offer.name),
                            std::move(decide));
}

// Runs the whole ceremony on `stream`, an established TLS connection whose
// other end TLS authenticated as `peer`, with the code as typed (an
// initiator) or as shown (a responder) and the connection's channel
// binding. A code that is not eight ASCII digits fails with "a pairing code
// is 8 digits" before any frame is sent. The stream is left open.
//
// `decide` is for a responder only: with it, the last exchange departs from
// the read-answer-examine rule, since the answer depends on the decision.
// A successful ceremony puts the same frames on the wire either way.
template <class Stream>
boost::asio::awaitable<Result<pairing::PairingOutcome>> run_ceremony(PairingRole role, Stream& stream,
                                                                     const identity::Identity& self, std::string code,
                                                                     protocol::NodeId peer, pairing::Binding binding,
                                                                     protocol::DisplayName name,
                                                                     Decision decide = nullptr) {
  if (!pairing::looks_like_code(code)) co_return fail("a pairing code is 8 digits");
  if (role == PairingRole::Responder) {
    auto offer = co_await hear_offer(stream, std::move(name));
    if (!offer) co_return fail(std::move(offer.error()));
    co_return co_await answer_offer(stream, std::move(*offer), self, std::move(code), peer, binding,
                                    std::move(decide));
  }

  const PeerFrame hello{ceremony_hello(name)};
  auto received = co_await trade(role, stream, hello);
  if (!received) co_return fail(std::move(received.error()));
  auto peer_name = step::hello(*received);
  if (!peer_name) co_return fail(std::move(peer_name.error()));
  const PeerFrame their_hello = std::move(*received);

  auto started = pairing::Exchange::start(code, self.node_id(), peer, binding);
  const PeerFrame offer{PeerFrame::PairStart{core::to_hex(started.message)}};
  received = co_await trade(role, stream, offer);
  if (auto trusted = step::already_trusted(their_hello, received, self.node_id())) co_return fail(std::move(*trusted));
  if (!received) co_return fail(std::move(received.error()));
  auto confirmation = step::exchange(*received, started.exchange);
  if (!confirmation) co_return fail(std::move(confirmation.error()));
  co_return co_await settle(role, stream, self, peer, *confirmation, std::move(*peer_name), std::move(decide));
}

}  // namespace nimbrel::agent::peer::pair
