#pragma once
// How a control request reaches the machine it is for: straight to a paired
// machine, or through a paired machine that vouches for one this agent has
// never paired with. The choice itself is Routes::plan_control_route.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/error.h"

namespace nimbrel::agent::fleet {

// Every route names the addresses to dial in turn (LocalFleet::dial_addresses).
struct ControlRoute {
  // Dial the machine itself.
  struct Direct {
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    bool operator==(const Direct&) const = default;
  };
  // Dial `voucher`, which passes the request on.
  struct Relay {
    protocol::NodeId voucher;
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    bool operator==(const Relay&) const = default;
  };

  std::variant<Direct, Relay> value;
  bool operator==(const ControlRoute&) const = default;
};

// The oldest peer protocol that carries control frames; a carrier below it
// would drop the request unread.
inline constexpr std::uint32_t kControlFramesVersion = 2;

// The refusal of a request for `node`, with one of the routing reasons.
protocol::msg::AgentError not_routable(const protocol::NodeId& node, std::string reason);

// The routing decisions over a fleet's peer reports, vouches and pins. It
// holds no state of its own: each call reads what it needs afresh, each part
// under that part's own lock and never two at once, as the fleet's own
// operations do. A view is cheap; it must not outlive the fleet it reads.
class Routes {
 public:
  explicit Routes(const LocalFleet& fleet);

  // The voucher to go through: one that says it reaches the machine and
  // answered this agent's last poll, best link first, then lowest id.
  std::optional<protocol::NodeId> choose_voucher(const protocol::NodeId& vouched) const;
  // What the chosen voucher (else the lowest) says of the machine.
  std::optional<VouchEntry> vouch_entry(const protocol::NodeId& vouched) const;
  // Refuses when `carrier` is known to speak a protocol without control
  // frames; a carrier never heard from is let through.
  std::expected<void, protocol::msg::AgentError> require_control_frames(const protocol::NodeId& target,
                                                                        const protocol::NodeId& carrier) const;
  std::expected<ControlRoute, protocol::msg::AgentError> plan_control_route(const protocol::NodeId& target,
                                                                             std::uint16_t peer_port) const;

 private:
  const LocalFleet* fleet_;
};

}  // namespace nimbrel::agent::fleet
