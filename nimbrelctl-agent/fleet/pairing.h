#pragma once
// Pairing from the website through the fleet: the dialling side tries a
// machine's addresses one after another through the pairing hook.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/fleet/view.h"

namespace nimbrel::agent::fleet {

struct Answered {
  pairing::PairingOutcome outcome;
  SocketAddress address;  // the one that completed the ceremony
};

// Runs one attempt per address, in order, each to its end before the next.
// The first success wins. A failure where something answered ends the
// search: the next address may be the same machine, and the code was just
// refused there. Fails with "could not pair over any advertised address —
// {}" over the list of "{address}: {error}" joined by "; ", followed by
// ": no address answered" when nothing answered anywhere ("no address to
// try" for an empty list).
boost::asio::awaitable<Result<Answered>> dial_in_turn(const PairingHook& hook, std::vector<SocketAddress> addresses,
                                                      std::string code);

// "10.0.0.5:34334", "[fe80::1]:34334".
std::string socket_text(const SocketAddress& address);

}  // namespace nimbrel::agent::fleet
