#pragma once
// `peer add TARGET --code CODE`: the adding side of a pairing. The code is
// read off `agent pair` on the other machine; TARGET is what that command
// printed (host or host:port, several joined by commas). Adding by address
// is a first-class road: client isolation on wireless networks, switches
// that filter multicast and point-to-point links all hide machines from
// discovery.
//
// Also the loop that tries a machine's addresses one after another, which
// `agent install --join` shares (`join_fleet_at`).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// "every character has to be a digit"
std::string code_not_digits_reason();

// The characters of `code` that are not ASCII digits, in order; empty when
// it is all digits.
std::string code_non_digits(std::string_view code);

// Why `code` is no pairing code, or nothing when it is one: "this one is {}
// character(s)" (counting Unicode characters) or code_not_digits_reason().
std::optional<std::string> code_refusal(std::string_view code);

// What a failure of the kind ErrorKind::TurnedAway says, after `what`
// ("could not join the fleet"): the machine took the connection but would
// not go on with it before any pairing began, "so it is busy or refusing
// connections just now", then the failure indented on a line of its own,
// then that the code is still good and to run this again in a moment,
// followed by `then` (", and do not mint a new one.").
std::string busy_text(std::string_view what, const Error& failure, std::string_view then);

// Everything an attempt needs besides its address. Borrowed for the call.
struct PairingContext {
  boost::asio::io_context& runtime;  // the attempts run here, one at a time
  const agent::identity::Identity& self;
  const agent::pins::PinStore& pins;
  std::string code;
  protocol::DisplayName name;  // this machine's, for its introduction
  agent::peer::join::Limits limits = {};
};

struct Paired {
  SocketAddress address;  // the one that completed the ceremony
  agent::pairing::PairingOutcome outcome;
};

// One join_initiator per address, in order, each to its end before the
// next; the first success wins. A failure where something answered (TLS
// refused, wrong code, a connection that hung) ends the loop at once with
// the list of "{address}: {error}" joined by "; " as a plain message of
// that failure's kind: the next address may be the same machine, and the
// code was just refused there. Only when nothing answered anywhere is the error the NeverReached
// marker ("no address answered") under that list. "no address to try" for
// an empty list.
Result<Paired> pair_with_addresses(const std::vector<SocketAddress>& addresses, const PairingContext& context);

// The same loop for joining a fleet by its join code: before each attempt
// it prints "\njoining the fleet at {address}…\n" to `out`.
Result<Paired> join_fleet_at(const std::vector<SocketAddress>& addresses, const PairingContext& context,
                             std::FILE* out);

Status peer_add(const core::Context& ctx, const PeerAddArgs& args);

// The command with its input and limits given: what the handler runs with
// standard input and the fixed limits.
Status peer_add_with(const core::Context& ctx, const PeerAddArgs& args, std::FILE* in,
                     const agent::peer::join::Limits& limits);

}  // namespace nimbrel::cli
