#pragma once
// The fleet as browser sessions and the cluster driver see it: the listing,
// pairing with another machine, and trusting or forgetting one. LocalFleet
// is the one implementation; callers hold it through this interface so that
// their tests can stand a small fake in its place.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::fleet {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// A finished pairing that waits for the user's decision. The session keeps
// it; only `FleetView::trust` turns it into a pin.
struct PendingPairing {
  std::string public_key;    // hexadecimal, as the peer sent it
  std::string name;          // as the peer introduced itself, not yet cleaned
  std::string address;       // the IP address (no port) that answered
  std::string verification;  // the code both machines show
  protocol::NodeId node;     // the machine, as authenticated by TLS

  bool operator==(const PendingPairing&) const = default;
};

// How the fleet runs a pairing ceremony as the dialling side. The agent
// gives it one that dials over TLS; without one the fleet cannot pair.
class PairingHook {
 public:
  using Attempt = boost::asio::awaitable<Result<pairing::PairingOutcome>>;

  virtual ~PairingHook() = default;

  // One attempt at `address` with `code`: connect, set up TLS, run the
  // ceremony. Nothing happens until the result is awaited; dropping it
  // unawaited abandons the attempt.
  virtual Attempt attempt(const SocketAddress& address, std::string code) const = 0;

  // Whether an attempt's failure means that nothing answered at the address
  // (refused, unreachable, no route), as opposed to a machine that answered
  // and failed the ceremony. The dialler knows which of its errors are
  // which; only the first kind lets the next address be tried, so a wrong
  // code is never typed at a second machine.
  virtual bool nothing_answered(const Error& failure) const = 0;
};

class FleetView {
 public:
  using PairingTask = boost::asio::awaitable<Result<PendingPairing>>;

  virtual ~FleetView() = default;

  // Every machine this agent knows, this machine first. Never fails.
  virtual std::vector<protocol::NodeDescriptor> nodes() const = 0;

  // Pairs with a machine that discovery shows, by its id. Runs nothing until
  // awaited; the fleet must outlive the task.
  virtual PairingTask pair(protocol::NodeId node, std::string code) const = 0;
  // Pairs with whatever answers at a typed host or host:port.
  virtual PairingTask pair_at(std::string target, std::string code) const = 0;

  // Pins the machine of a finished pairing, as a controller when
  // `controller`. The pin store's error when it cannot be written.
  virtual Status trust(const PendingPairing& pairing, bool controller) const = 0;

  // Forgets a machine: what it vouched for, then its pin. Whether a pin was
  // removed; its vouches are forgotten either way.
  virtual Result<bool> unpair(const protocol::NodeId& node) const = 0;

  // Where to dial a paired machine's agent, in the order to try, with
  // `port` where nothing else says (fleet/dialing.h). Never fails; empty
  // when nothing is known.
  virtual std::vector<SocketAddress> dial_addresses(const protocol::NodeId& node, std::uint16_t port) const = 0;

  // Whether the machine is pinned, read afresh: the user may remove a pin
  // from the command line while the agent runs. The pin store's error when
  // it cannot be read, which says nothing either way. Blocks on the disk.
  virtual Result<bool> pinned(const protocol::NodeId& node) const = 0;
};

}  // namespace nimbrel::agent::fleet
