#pragma once
// The fleet side of a browser session: listing machines, pairing with one
// and then trusting or rejecting it, forgetting one, and inviting a new
// machine to join with a code. The Session's operations of these names are
// built on what is here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::session {

// How long a minted join invitation is good for, as the website is told.
inline constexpr std::uint64_t kJoinInvitationSeconds = 600;

inline constexpr std::string_view kNoExchange =
    "there is no exchange waiting on this connection. Pair again \u2014 the words are only meaningful for the "
    "exchange that produced them.";
inline constexpr std::string_view kNotThatMachine =
    "that is not the machine this connection just paired with. Nothing was trusted.";
inline constexpr std::string_view kWordsTooOld = "those words are too old to act on. Pair again.";
inline constexpr std::string_view kNothingToReject = "there was no exchange waiting; nothing was trusted.";
inline constexpr std::string_view kNotPaired = "that node was not paired";

// Why a finished exchange did not end in trust: the pin store's own words
// (its outermost message) and the machine that stays untrusted.
std::string pin_not_written(std::string_view error, const protocol::NodeId& node);

// The line printed when a join code is minted while the peer listener does
// not accept yet, without its line end.
std::string not_accepting_warning(std::uint16_t port);

// What a joining machine is told to dial: this machine's own addresses from
// the listing (its first row marked local), without virtual and loopback
// links, InfiniBand first, then RoCE, Ethernet, wireless and unverified,
// keeping the listing's order within a class. Empty when no row is local.
std::vector<std::string> invitation_addresses(const std::vector<protocol::NodeDescriptor>& nodes);

}  // namespace nimbrel::agent::session
