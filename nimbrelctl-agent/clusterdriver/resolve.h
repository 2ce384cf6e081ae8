#pragma once
// Turning the website's selection of machines into a plan the head's driver
// can carry out: every rank's assignment, who it belongs to and where that
// machine's agent listens. Worked out afresh for every request from the
// fleet listing, so a machine that left since the last request is noticed.
//
// Everything here is synchronous and may block: the listing samples this
// node's vitals and the rank service reads recipes. The driver runs it on
// the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/fleet.h"
#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::agent::clusterdriver {

using fleet::SocketAddress;

// Where rank 0's engine serves when neither the launch nor the recipe says.
inline constexpr std::uint16_t kDefaultServingPort = 8888;
// The label previews plan under; ceremonies use a fresh epoch instead.
inline constexpr std::string_view kPreviewEpoch = "preview";

// Where a rank is driven: this node's own rank service, or another
// machine's agent at its peer listener.
struct DialTarget {
  std::optional<SocketAddress> peer;  // none: this node

  static DialTarget local() { return {}; }
  static DialTarget at(SocketAddress addr) { return {addr}; }
  bool is_local() const { return !peer.has_value(); }
  bool operator==(const DialTarget&) const = default;
};

struct ResolvedRank {
  cluster::RankAssignment assignment;
  protocol::DisplayName name;
  DialTarget target;
  bool operator==(const ResolvedRank&) const = default;
};

struct ResolvedPlan {
  std::string epoch;                // the ceremony's, or "preview"
  std::vector<ResolvedRank> ranks;  // in rank order, rank 0 first
  std::uint16_t serving_port = kDefaultServingPort;  // rank 0's engine
  bool operator==(const ResolvedPlan&) const = default;
};

// The cluster this agent started: its plan's ranks, and one row for each
// rank still counted as running, in the order they were started.
struct RunningCluster {
  std::vector<ResolvedRank> ranks;
  std::vector<protocol::msg::RankStarted> started;
  std::string epoch;  // of the ceremony that started it
  // Set once the cluster is being torn down (supervision found a rank gone,
  // the commit failed, or a stop did not stop every rank): the rows left are
  // ranks that could not be stopped yet. They are not asked whether they
  // run; every supervision pass tries to stop them again.
  bool tearing_down = false;
  // Set from before the commit starts its first rank until it has checked
  // them all: `started` holds the ranks started so far, but any rank of the
  // plan may run, since a start may have been under way. An agent that
  // finds its cluster so, after it stopped in the middle of a commit, stops
  // every rank of the plan.
  bool committing = false;
  // For a teardown: when it first failed to stop the rows left, in Unix
  // seconds; 0 when not known.
  std::uint64_t stopping_since = 0;
  // Set on a prepare that waits for its commit, recorded from before its
  // first rank is asked: nothing of it runs, but every rank of the plan may
  // hold a reservation under `epoch`. An agent that finds its record so,
  // after it stopped before the commit, releases them all.
  bool preparing = false;
  bool operator==(const RunningCluster&) const = default;
};

// What the website asked for.
struct Selection {
  std::string recipe;
  std::vector<protocol::NodeId> nodes;  // as sent: order and repeats kept
  protocol::NodeId head;
  protocol::SettingsMap settings;
};

// The rank whose assignment runs on `node`, first of several.
const ResolvedRank* rank_of(const std::vector<ResolvedRank>& ranks, const protocol::NodeId& node);

// The machine count the plan insists on: the number selected, brought into
// the recipe's range. A selection outside the range is then refused naming
// the nearest bound ("x needs exactly 2 nodes, 3 selected").
std::uint32_t expected_nodes(std::size_t selected, const cluster::NodeRange& range);

// Rank 0's serving port: an integer "port" setting from 0 to 65535, else the
// recipe's own, else 8888. `recipe_port` is asked only when the setting
// does not decide, and its failure counts as no port.
std::uint16_t serving_port(const protocol::SettingsMap& settings,
                           const std::function<Result<std::optional<std::uint16_t>>()>& recipe_port);

// "{addr}:{port}" read as a socket address: a dotted-quad IPv4 address, or
// an IPv6 address only in brackets. An unbracketed IPv6 address does not
// read, since its last group could as well be the port.
std::optional<SocketAddress> socket_address(std::string_view addr, std::uint16_t port);

// The plan for a selection under `epoch`, with every rank's dial target (the
// first of the fleet's dial_addresses) and the serving port. Fails with the
// text the website is shown: "one of those machines is not in this fleet",
// the rank service's error, the plan's refusal, "{} has no usable network
// link" (nothing to dial it at).
std::expected<ResolvedPlan, std::string> resolve(const fleet::FleetView& fleet, const cluster::RankService& ranks,
                                                 const Selection& selection, std::string epoch,
                                                 std::uint16_t peer_port = protocol::kPeerPort);

// The plan's warning about a cluster link without RDMA. Whatever stands in
// the way of a plan means no warning.
std::optional<std::string> link_warning(const fleet::FleetView& fleet, const cluster::RankService& ranks,
                                        const Selection& selection);

}  // namespace nimbrel::agent::clusterdriver
