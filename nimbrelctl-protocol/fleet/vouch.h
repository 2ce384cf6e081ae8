#pragma once
// A peer as described by a machine that vouches for it. It rides in that
// machine's greeting on the peer channel, so a node can know of machines it
// has never reached itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::protocol {
inline namespace fleet {

struct VouchedPeer {
  NodeId node;
  DisplayName name;
  bool can_launch = false;
  std::string accelerator;
  std::string os;
  std::vector<NodeAddress> addresses;
  LinkClass link = LinkClass::Unverified;  // how the vouching machine reaches the peer
  bool reachable = false;                  // the vouching machine can reach it
  std::optional<NodeVitals> vitals;
  std::optional<std::uint64_t> vitals_age_s;  // age of `vitals` in whole seconds

  bool operator==(const VouchedPeer&) const = default;
};

// JSON: an object of the ten members; `vitals` and `vitals_age_s` may be
// missing or null. `node` must parse as a node id (its own message
// otherwise) and `name` is cleaned as every display name is.
json::Value to_json(const VouchedPeer& p);
json::Read<VouchedPeer> read_vouched_peer(const json::Value& v);

// `VouchedPeer { node: NodeId([...]), name: DisplayName("spark"), ... }`.
std::string debug(const VouchedPeer& p);

}  // namespace fleet
}  // namespace nimbrel::protocol
