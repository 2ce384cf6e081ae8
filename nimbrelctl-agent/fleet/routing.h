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
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/error.h"

namespace nimbrel::agent::fleet {

// Every route names the addresses to dial in turn (see control_candidates).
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

// Where to dial a machine for control, in the order to try: first the best
// of the addresses it announced (the best link, then the faster, and of
// equals the one listed last; wireless counts, unlike for the rendezvous:
// any way in beats none), then `last_address`, where this agent's poll last
// reached it, then the rest of the announced ones in that same order. A
// machine often announces a link that only its neighbours reach, such as a
// direct cable between two of them, and that one tends to rank best. Texts
// that are no IP address are left out, and no address comes twice.
std::vector<boost::asio::ip::tcp::endpoint> control_candidates(std::span<const protocol::NodeAddress> announced,
                                                               const std::optional<std::string>& last_address,
                                                               std::uint16_t port);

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
  // control_candidates over what the machine's last report announced and
  // its pin's last address: empty when neither gives an IP address.
  std::vector<boost::asio::ip::tcp::endpoint> control_addresses(const protocol::NodeId& node,
                                                                std::uint16_t port) const;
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
