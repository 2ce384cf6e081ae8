/*
 * Selected ids are looked up in a locally held fleet listing, and the entries found go to
 * cluster::plan with the recipe's hash and a machine count brought into its range. resolve then
 * gives each planned rank a display name and a dial target, and takes the serving port from rank
 * 0's planned settings. link_warning goes through the same planning steps but keeps just the
 * warning. The entries are pointers into the listing, so the listing has to stay in scope while
 * they are used.
 */
#include "nimbrelctl-agent/clusterdriver/resolve.h"

#include <algorithm>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace nimbrel::agent::clusterdriver {

namespace {

using protocol::NodeDescriptor;

// The pointer returned points into `listing` and is null when the id is absent; it dangles once
// the vector is changed or destroyed.
const NodeDescriptor* listed(const std::vector<NodeDescriptor>& listing, const protocol::NodeId& id) {
  auto it = std::ranges::find_if(listing, [&](const NodeDescriptor& d) { return d.id == id; });
  return it == listing.end() ? nullptr : &*it;
}

// The listing's entries for the selected ids, in the selection's order; an
// id given twice finds its entry twice, for the plan to refuse.
std::vector<const NodeDescriptor*> entries_for(const std::vector<NodeDescriptor>& listing,
                                               const std::vector<protocol::NodeId>& ids) {
  std::vector<const NodeDescriptor*> found;
  for (const auto& id : ids) {
    // An unknown id is skipped, not marked, so callers can notice it only by comparing sizes.
    if (const NodeDescriptor* d = listed(listing, id)) found.push_back(d);
  }
  return found;
}

}  // namespace

// Null when no rank runs on `node`. The pointer is into `ranks`, so it must not be kept across a
// change to that vector.
const ResolvedRank* rank_of(const std::vector<ResolvedRank>& ranks, const protocol::NodeId& node) {
  auto it = std::ranges::find_if(ranks, [&](const ResolvedRank& r) { return r.assignment.node == node; });
  return it == ranks.end() ? nullptr : &*it;
}

std::uint32_t expected_nodes(std::size_t selected, const cluster::NodeRange& range) {
  // Capped before the cast, which would otherwise wrap: 2^32 + 1 selected machines would count as
  // 1.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(selected, std::numeric_limits<std::uint32_t>::max()));
  if (count < range.min_nodes) return range.min_nodes;
  // No max_nodes means no upper bound. With a range of 2 to 4, selecting 1 gives 2, 3 gives 3 and
  // 6 gives 4.
  if (range.max_nodes && count > *range.max_nodes) return *range.max_nodes;
  return count;
}

std::uint16_t serving_port(const protocol::SettingsMap& settings,
                           const std::function<Result<std::optional<std::uint16_t>>()>& recipe_port) {
  if (auto it = settings.find("port"); it != settings.end() && it->second.is_int()) {
    const std::int64_t port = it->second.as_int();
    // Checked at 64 bits before narrowing, since 65536 would otherwise turn into port 0. A value
    // out of range, like one that is not an integer, falls through to the recipe's port.
    if (port >= 0 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  // Two layers to take off: the call may fail, and a call that succeeds may still hold no port.
  if (auto own = recipe_port(); own && own->has_value()) return **own;
  return kDefaultServingPort;
}

std::optional<SocketAddress> socket_address(std::string_view addr, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // The size test comes first because front() and back() are undefined on an empty view. "[]" gets
  // through here but leaves an empty string, which does not parse.
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    auto v6 = ip::make_address_v6(std::string(addr.substr(1, addr.size() - 2)), ec);
    if (ec) return std::nullopt;
    return SocketAddress(v6, port);
  }
  // Only the canonical dotted quad: the system's parser would also take
  // forms such as leading zeros, which other machines may read otherwise.
  auto v4 = ip::make_address_v4(std::string(addr), ec);
  if (ec || v4.to_string() != addr) return std::nullopt;
  return SocketAddress(v4, port);
}

std::expected<ResolvedPlan, std::string> resolve(const fleet::FleetView& fleet, const cluster::RankService& ranks,
                                                 const Selection& selection, std::string epoch,
                                                 std::uint16_t peer_port) {
  const auto listing = fleet.nodes();
  const auto entries = entries_for(listing, selection.nodes);
  // A repeated id yields an entry each time, so only an id missing from the listing makes this
  // shorter: a, a, x with x gone gives 2 entries for 3 ids.
  if (entries.size() < selection.nodes.size()) return std::unexpected("one of those machines is not in this fleet");

  auto hash = ranks.recipe_hash(selection.recipe);
  if (!hash) return std::unexpected(hash.error().joined());
  auto range = ranks.recipe_nodes(selection.recipe);
  if (!range) return std::unexpected(range.error().joined());

  auto plan = cluster::plan(selection.recipe, *hash, expected_nodes(selection.nodes.size(), *range), entries,
                            selection.head, selection.settings, std::move(epoch));
  if (!plan) return std::unexpected(plan.error().message());

  // The port here is a placeholder until rank 0's settings are at hand below.
  ResolvedPlan resolved{std::move(plan->epoch), {}, kDefaultServingPort};
  for (auto& assignment : plan->ranks) {
    // The lookup has to come before the assignment is moved into its ResolvedRank, as it reads the
    // node id from it.
    auto it = std::ranges::find_if(entries, [&](const NodeDescriptor* d) { return d->id == assignment.node; });
    if (it == entries.end()) return std::unexpected("the plan named a machine that left the fleet");
    const NodeDescriptor& entry = **it;

    // This node needs no address, so the fleet is asked for dial addresses only for the other
    // machines.
    DialTarget target = DialTarget::local();
    if (!entry.is_local) {
      // Where the fleet's own dials last found it first, as every dial of a
      // paired machine goes.
      const auto dial = fleet.dial_addresses(entry.id, peer_port);
      if (dial.empty()) return std::unexpected(fmt::format("{} has no usable network link", entry.name.str()));
      target = DialTarget::at(dial.front());
    }
    resolved.ranks.push_back(ResolvedRank{std::move(assignment), entry.name, target});
  }

  static const protocol::SettingsMap kNone;
  // Rank 0 is found by its number, not taken from the front, so the port does not depend on the
  // order of the ranks.
  auto head = std::ranges::find_if(resolved.ranks, [](const ResolvedRank& r) { return r.assignment.rank == 0; });
  // Both choices are const lvalues, so the settings are passed on by reference and not copied.
  resolved.serving_port = serving_port(head == resolved.ranks.end() ? kNone : head->assignment.settings,
                                       [&] { return ranks.recipe_port(selection.recipe); });
  return resolved;
}

std::optional<std::string> link_warning(const fleet::FleetView& fleet, const cluster::RankService& ranks,
                                        const Selection& selection) {
  const auto listing = fleet.nodes();
  // Missing machines are not reported here. The count below still comes from the ids selected, so
  // three ids with one gone are planned as 3 machines with two entries when the range allows 3.
  const auto entries = entries_for(listing, selection.nodes);
  auto hash = ranks.recipe_hash(selection.recipe);
  if (!hash) return std::nullopt;
  auto range = ranks.recipe_nodes(selection.recipe);
  if (!range) return std::nullopt;
  auto plan = cluster::plan(selection.recipe, *hash, expected_nodes(selection.nodes.size(), *range), entries,
                            selection.head, selection.settings, std::string(kPreviewEpoch));
  if (!plan) return std::nullopt;
  return plan->link_warning;
}

}  // namespace nimbrel::agent::clusterdriver
