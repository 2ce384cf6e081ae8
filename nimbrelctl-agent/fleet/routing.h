#pragma once
// How a control request reaches the machine it is for: straight to a paired
// machine, or through a paired machine that vouches for one this agent has
// never paired with. The choice itself is LocalFleet::plan_control_route.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/error.h"

namespace nimbrel::agent::fleet {

struct ControlRoute {
  // Dial the machine itself.
  struct Direct {
    boost::asio::ip::tcp::endpoint address;
    bool operator==(const Direct&) const = default;
  };
  // Dial `voucher`, which passes the request on.
  struct Relay {
    protocol::NodeId voucher;
    boost::asio::ip::tcp::endpoint address;
    bool operator==(const Relay&) const = default;
  };

  std::variant<Direct, Relay> value;
  bool operator==(const ControlRoute&) const = default;
};

// The oldest peer protocol that carries control frames; a carrier below it
// would drop the request unread.
inline constexpr std::uint32_t kControlFramesVersion = 2;

// The address to send control to among a machine's own: the best link, then
// the faster, and of equals the one listed last. Wireless counts, unlike for
// the rendezvous: any way in beats none. Null for an empty list.
const protocol::NodeAddress* control_choice(std::span<const protocol::NodeAddress> addresses);

// The refusal of a request for `node`, with one of the routing reasons.
protocol::msg::AgentError not_routable(const protocol::NodeId& node, std::string reason);

}  // namespace nimbrel::agent::fleet
