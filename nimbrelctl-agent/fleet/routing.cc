/*
 * Decides how a control request gets to its target, or why it cannot. The free functions work on
 * vouch and report maps passed to them; the Routes methods feed them snapshots of the fleet.
 * plan_control_route loads the pins first, and that answer picks the branch: a pinned target is
 * dialled directly, another goes through a chosen voucher. Either way the machine to be dialled
 * must pass the version check and then have an address. Each failure becomes a NotRoutable error
 * about the target, with its reason in words.
 */
#include "nimbrelctl-agent/fleet/routing.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fleet/listing.h"
#include "nimbrelctl-agent/fleet/local.h"

namespace nimbrel::agent::fleet {
namespace {

using protocol::NodeId;
using protocol::msg::AgentError;

}  // namespace

AgentError not_routable(const NodeId& node, std::string reason) {
  return AgentError{AgentError::NotRoutable{node, std::move(reason)}};
}

std::optional<NodeId> choose_voucher(const Vouches& vouches, const Reports& reports, const NodeId& vouched) {
  auto records = vouches.find(vouched);
  if (records == vouches.end()) return std::nullopt;
  std::optional<NodeId> chosen;
  // Starts below rank 0, so a link ranked 0 can still be chosen.
  int chosen_rank = -1;
  for (const auto& [voucher, record] : records->second) {
    if (!record.peer.reachable) continue;
    // A voucher that did not answer our last poll cannot carry anything.
    auto report = reports.find(voucher);
    if (report == reports.end()) continue;
    int rank = fabric::link_rank(report->second.report.link);
    // Strictly greater, so the earlier record wins a tie: ranks 1, 3, 3 in map order choose the
    // second voucher.
    if (rank > chosen_rank) chosen = voucher, chosen_rank = rank;
  }
  return chosen;
}

std::optional<VouchEntry> vouch_entry(const Vouches& vouches, const Reports& reports, const NodeId& vouched) {
  auto records = vouches.find(vouched);
  if (records == vouches.end()) return std::nullopt;
  std::optional<NodeId> chosen = choose_voucher(vouches, reports, vouched);
  // With no usable voucher the first record stands in, so the result may name a machine that
  // cannot carry anything. Use it to describe the target, not to route to it. An empty record map
  // gives begin() == end() and is caught below.
  auto record = chosen ? records->second.find(*chosen) : records->second.begin();
  if (record == records->second.end()) return std::nullopt;
  return VouchEntry{record->first, record->second.peer};
}

Routes::Routes(const LocalFleet& fleet) : fleet_(&fleet) {}

std::optional<NodeId> Routes::choose_voucher(const NodeId& vouched) const {
  return fleet::choose_voucher(fleet_->vouches().snapshot(), fleet_->reports().snapshot(), vouched);
}

std::optional<VouchEntry> Routes::vouch_entry(const NodeId& vouched) const {
  return fleet::vouch_entry(fleet_->vouches().snapshot(), fleet_->reports().snapshot(), vouched);
}

// The refusal is filed under `target` even when `carrier` is the one too old, since the request
// was for the target. Version 1 is refused and 2 passes.
std::expected<void, AgentError> Routes::require_control_frames(const NodeId& target, const NodeId& carrier) const {
  auto version = fleet_->reports().version_max(carrier);
  if (version && *version < kControlFramesVersion)
    return std::unexpected(not_routable(
        target, fmt::format("{} speaks peer protocol {}, which has no control frames; upgrade it",
                            carrier.short_form(), *version)));
  return {};
}

std::expected<ControlRoute, AgentError> Routes::plan_control_route(const NodeId& target,
                                                                   std::uint16_t peer_port) const {
  auto pins = fleet_->pin_store().load();
  if (!pins)
    return std::unexpected(
        not_routable(target, fmt::format("this agent's pin store could not be read: {}", pins.error().joined())));

  // Every path in this block returns, so a pinned target is never relayed, even when a voucher
  // could reach it.
  if (pins->contains(target)) {
    if (auto ok = require_control_frames(target, target); !ok) return std::unexpected(std::move(ok.error()));
    if (auto addresses = fleet_->dial_addresses(target, peer_port); !addresses.empty())
      return ControlRoute{ControlRoute::Direct{std::move(addresses)}};
    return std::unexpected(not_routable(target,
                                        "it is paired with this machine but has no known address yet; wait for it "
                                        "to be seen, or re-add it with `nimbrelctl peer add`"));
  }

  // The version is checked before the addresses, so a voucher that fails both is reported as too
  // old.
  if (auto voucher = choose_voucher(target)) {
    if (auto ok = require_control_frames(target, *voucher); !ok) return std::unexpected(std::move(ok.error()));
    if (auto addresses = fleet_->dial_addresses(*voucher, peer_port); !addresses.empty())
      return ControlRoute{ControlRoute::Relay{*voucher, std::move(addresses)}};
    return std::unexpected(
        not_routable(target, fmt::format("{}, which vouches for it, has no known address", voucher->short_form())));
  }

  // Only the wording of the refusal depends on this second lookup; no route comes of it.
  if (auto entry = vouch_entry(target))
    return std::unexpected(not_routable(
        target, fmt::format("not paired with this machine, and {}, which vouches for it, is not answering",
                            entry->voucher.short_form())));
  return std::unexpected(not_routable(
      target, "not paired with this machine, and no reachable peer vouches for it; pair with it directly"));
}

}  // namespace nimbrel::agent::fleet
