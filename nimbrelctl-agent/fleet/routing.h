#pragma once
// How a control request reaches the machine it is for: straight to a paired
// machine, or through a paired machine that vouches for one this agent has
// never paired with. The choice itself is Routes::plan_control_route.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/pins.h"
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

// The routing decisions over a fleet's peer reports, vouches and pins. It
// holds no state of its own: each call reads what it needs afresh, each part
// under that part's own lock and never two at once, as the fleet's own
// operations do. A view is cheap; it must not outlive the parts it reads.
class Routes {
 public:
  Routes(const PeerReports& reports, const VouchBook& vouches, const pins::PinStore& pins);
  explicit Routes(const LocalFleet& fleet);

  // The voucher to go through: one that says it reaches the machine and
  // answered this agent's last poll, best link first, then lowest id.
  std::optional<protocol::NodeId> choose_voucher(const protocol::NodeId& vouched) const;
  // What the chosen voucher (else the lowest) says of the machine.
  std::optional<VouchEntry> vouch_entry(const protocol::NodeId& vouched) const;
  // The IP address text to send control to: the best of the machine's
  // reported addresses, else its pin's last address.
  std::optional<std::string> control_address(const protocol::NodeId& node) const;
  // Refuses when `carrier` is known to speak a protocol without control
  // frames; a carrier never heard from is let through.
  std::expected<void, protocol::msg::AgentError> require_control_frames(const protocol::NodeId& target,
                                                                        const protocol::NodeId& carrier) const;
  std::expected<ControlRoute, protocol::msg::AgentError> plan_control_route(const protocol::NodeId& target,
                                                                             std::uint16_t peer_port) const;

 private:
  const PeerReports* reports_;
  const VouchBook* vouches_;
  const pins::PinStore* pins_;
};

}  // namespace nimbrel::agent::fleet
