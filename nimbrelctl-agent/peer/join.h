#pragma once
// The dialling side of every pairing: connect to another machine's peer
// port, set up TLS without trusting the other side yet, and run the pairing
// ceremony as initiator. `peer add`, `agent install --join` and the
// website's pairing requests (through the fleet's pairing hook) all come
// here, one address per attempt; pinning the outcome is the caller's step.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::peer::join {

using SocketAddress = boost::asio::ip::tcp::endpoint;

struct Limits {
  // Opening the TCP connection.
  std::chrono::milliseconds connect{5'000};
  // The TLS handshake and the ceremony together, on one connection; and
  // how long, from the first, connections closed unheard are tried again.
  // The answering sides bound their own part, but a machine that accepts
  // and then says nothing must not hold `peer add`, a join or the website's
  // pairing for ever.
  std::chrono::milliseconds pairing{30'000};
  // Between a connection the other machine closed unheard and the next:
  // within the 4 a second it begins for one caller, and soon enough that
  // it counts the next as the same caller trying again.
  std::chrono::milliseconds try_again{250};
};

// One attempt at `address` with `code`: its outcome, or why not.
//
// Failures, top message first: "connecting to {address}" over the operating
// system's error (refused, unreachable: what `reach::never_reached` counts
// as nothing answering); "{address} did not answer within 5s" and
// "{address} did not finish pairing within 30s", plain messages with nothing
// beneath, since a machine may well be there; "TLS handshake" over the TLS
// library's words; "the other machine sent no certificate"; the certificate
// identity's texts; the channel binding's; and the ceremony's, passed
// through `explain`. `name` is this machine's, for its introduction.
// Failures of a machine that took the connection but let it hang, or closed
// or reset it before the TLS handshake was done, are of the kind
// ErrorKind::TurnedAway: it never looked at the code. One that closes or
// resets it is busy (a flood takes the handshakes it begins for callers it
// has not paired with): it is dialled again, `limits.try_again` after each,
// until `limits.pairing` has passed since the first (a connection begun by
// then has all its limits); then the last such failure comes back under
// "{address} closed all {n} connections unheard within {30s}".
//
// Runs on a strand of its own, so it may be awaited from any runtime,
// single- or multi-threaded. The pin store is only the pairing verifier's;
// nothing is read from or written to it.
boost::asio::awaitable<Result<pairing::PairingOutcome>> join_initiator(pins::PinStore pins, SocketAddress address,
                                                                      identity::Identity self, std::string code,
                                                                      protocol::DisplayName name, Limits limits = {});

// A ceremony failure that reads like this machine's certificate being
// refused (a TLS alert, a connection closed under it, a broken pipe) comes
// back under advice for its usual cause, a machine with no open invitation:
// "that machine is not accepting a new member right now." and "An invitation
// is good for one machine, once, and it expires. Mint a fresh one and run
// this again.", the failure becoming its cause. Anything else comes back
// unchanged.
Error explain(Error failure);

// The pairing hook the agent gives its fleet: each attempt is one
// join_initiator with the hook's pin store, identity and name.
class Joiner final : public fleet::PairingHook {
 public:
  Joiner(pins::PinStore pins, identity::Identity self, protocol::DisplayName name, Limits limits = {});

  // Holds copies of everything it needs, so it may outlive the call.
  Attempt attempt(const SocketAddress& address, std::string code) const override;
  bool nothing_answered(const Error& failure) const override;

 private:
  pins::PinStore pins_;
  identity::Identity self_;
  protocol::DisplayName name_;
  Limits limits_;
};

}  // namespace nimbrel::agent::peer::join
