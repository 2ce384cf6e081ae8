#pragma once
// Where to dial a paired machine. The peer poll, the control relay, the
// peer service when it passes a request on, and the head's cluster dials
// all ask here, so that they try a machine's addresses in one order: none
// of them pays again for an address another has found that no longer
// answers, and what anyone on the network may claim steers none of them.
//
// What is known of a machine's addresses, most proven first:
// - where a dial from here last completed its handshake with it (this run
//   of the agent only);
// - its pin's last address: where the poll last reached it, or where it
//   was paired, kept across restarts;
// - where it last called this agent from over an authenticated link,
//   which is how a machine that moved is found again when nothing else
//   knows its new address;
// - what it announced in its last hello: said by the machine itself, but
//   often a link that only its neighbours reach, such as a direct cable
//   between two machines, which may drop what this one sends there rather
//   than refuse it;
// - its latest mDNS beacon, which anyone on the network can send in any
//   machine's name: worth a dial, since only the pinned key can answer
//   one, and nothing more.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::fleet {

struct Whereabouts {
  std::optional<boost::asio::ip::tcp::endpoint> answered = std::nullopt;
  std::optional<std::string> pinned = std::nullopt;  // as the pin holds it: maybe no IP address
  std::optional<boost::asio::ip::address> called_from = std::nullopt;
  std::vector<protocol::NodeAddress> announced = {};
  std::vector<boost::asio::ip::address> beaconed = {};
  std::optional<std::uint16_t> beacon_port = std::nullopt;  // none: the caller's

  bool operator==(const Whereabouts&) const = default;
};

// The addresses to dial, in the order to try: where a dial last answered
// (at the port it answered on), the pin's, where the machine called from,
// the announced ones (those on one of this machine's own subnets, `own`,
// first; then the best link, the faster, and of equals the one listed
// last), and the beacon's (at its port). The others go to `port`. Texts
// that are no IP address are left out, and nothing comes twice.
//
// Nor is anything dialled that leads back to this agent, whichever source
// named it: a loopback or unspecified address, or one of `own`, at
// `listening`, the port this agent's own listener takes (none: unknown, as
// for a listener on a port chosen later, and nothing is left out). A pin
// written by an older version may hold 127.0.0.1, and a beacon anyone can
// send may name this machine. The three-argument form is for an agent that
// listens where it dials, as every agent does on the peer port.
std::vector<boost::asio::ip::tcp::endpoint> dial_order(const Whereabouts& where,
                                                       std::span<const protocol::NodeAddress> own,
                                                       std::uint16_t port, std::optional<std::uint16_t> listening);
std::vector<boost::asio::ip::tcp::endpoint> dial_order(const Whereabouts& where,
                                                       std::span<const protocol::NodeAddress> own,
                                                       std::uint16_t port);

// The machine's addresses learnt from its pin and from contact that proved
// its key: all but the beacon's. These are the addresses whose calls the
// peer listener keeps places for; a beacon alone must never move them.
std::vector<boost::asio::ip::address> proven_addresses(const Whereabouts& where);

// Where a paired machine that called from `from` may be dialled back: the
// address itself (an IPv4 caller on a dual-stack socket as IPv4), or none
// for a loopback or unspecified address, or one of this machine's own
// (`own`), any of which leads back to this agent.
std::optional<boost::asio::ip::address> dial_back_address(boost::asio::ip::address from,
                                                          std::span<const protocol::NodeAddress> own);

}  // namespace nimbrel::agent::fleet
