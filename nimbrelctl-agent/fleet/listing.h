#pragma once
// The fleet as the website lists it, built from copies of what the agent
// holds: the pins, the sightings, the peers' reports, the vouches and this
// machine's own row. Nothing here reads a file, runs a probe or takes a
// lock; whoever builds a listing gathers those first (LocalFleet does).
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::fleet {

struct ListingInputs {
  protocol::NodeId self;
  // This machine's row; none leaves it out.
  std::optional<protocol::NodeDescriptor> own;
  // Unreadable pins count as none: paired machines then show as whatever
  // else is known of them rather than vanishing.
  pins::Pins pins;
  Discovered sightings;
  Reports reports;
  Vouches vouches;
  Instant now;
  // A pinned machine seen less long ago than this counts as present.
  std::chrono::seconds sighting_life = kSightingLife;
  // What each machine's row shows as its alerts.
  std::map<protocol::NodeId, std::vector<protocol::NodeAlert>> alerts = {};
};

// This machine's row first, then the pinned machines (by what they last
// reported, else by their sighting, else by their pin), the sighted
// strangers, and the machines only vouched for; each machine once. With
// `only`, just that machine's row, if the listing has one.
std::vector<protocol::NodeDescriptor> list_nodes(const ListingInputs& in,
                                                 const std::optional<protocol::NodeId>& only = std::nullopt);

// The voucher to go through among `vouches`: one that says it reaches the
// machine and is in `reports` (it answered the last poll), best link first,
// then lowest id.
std::optional<protocol::NodeId> choose_voucher(const Vouches& vouches, const Reports& reports,
                                               const protocol::NodeId& vouched);
// What the chosen voucher (else the lowest) says of the machine.
std::optional<VouchEntry> vouch_entry(const Vouches& vouches, const Reports& reports,
                                      const protocol::NodeId& vouched);

}  // namespace nimbrel::agent::fleet
