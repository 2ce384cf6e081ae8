// The fleet as the website lists it (the rows from what the agent holds,
// and gathering that at the edge), and trusting or forgetting a machine.
#include <algorithm>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/listing.h"
#include "nimbrelctl-agent/fleet/local_state.h"
#include "nimbrelctl-agent/fleet/pinning.h"
#include "nimbrelctl-protocol/version.h"

namespace nimbrel::agent::fleet {
namespace {

using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;
using protocol::NodeId;
using protocol::PairingState;

constexpr std::string_view kCannotRunModels = "this node reports it cannot run models";
constexpr std::string_view kNotReachable = "not reachable right now";

// The reason is empty exactly when the machine can launch.
protocol::Launchability launchability(bool can_launch) {
  return {can_launch, can_launch ? std::string() : std::string(kCannotRunModels)};
}

// All the listing knows of a pinned machine's address when nothing better
// has been heard: the last address it was reached at.
NodeAddress address_from_pin(const pins::Pin& pin, LinkClass link_class) {
  // A pin without a last address gives an entry with empty text, not no entry; a caller that wants
  // none must check first. RDMA is inferred from the link class alone.
  return NodeAddress{
      .iface = {},
      .addr = pin.last_address.value_or(""),
      .prefix_len = 0,
      .link_class = link_class,
      .speed_mbps = std::nullopt,
      .rdma = link_class == LinkClass::Roce || link_class == LinkClass::InfiniBand,
  };
}

// Only the addresses are taken from the beacon. The link stays unverified, without speed or RDMA,
// since nothing here has measured it.
std::vector<NodeAddress> addresses_from_beacon(const discovery::Beacon& beacon) {
  std::vector<NodeAddress> out;
  for (const auto& ip : beacon.addresses)
    out.push_back(NodeAddress{.iface = {},
                              .addr = discovery::without_scope(ip).to_string(),
                              .prefix_len = 0,
                              .link_class = LinkClass::Unverified,
                              .speed_mbps = std::nullopt,
                              .rdma = false});
  return out;
}

// Another machine's row before the fields its group decides.
NodeDescriptor other_row(const NodeId& id) {
  NodeDescriptor row;
  row.id = id;
  row.is_local = false;
  return row;
}

// What the vouchers say of one machine, with the voucher chosen to reach it. The two are kept
// apart because entry.voucher fills vouched_by, while `reached` fills reached_via.
struct ViewEntry {
  VouchEntry entry;
  std::optional<NodeId> reached;
};

// A pinned machine's row: by what it last reported, else by its sighting,
// else by its pin alone.
NodeDescriptor pinned_row(const NodeId& id, const pins::Pin& pin, const ListingInputs& in) {
  NodeDescriptor row = other_row(id);
  auto report = in.reports.find(id);
  auto seen = in.sightings.find(id);
  // Null when there is no sighting; the branches below use it as the test.
  const Sighting* b = seen == in.sightings.end() ? nullptr : &seen->second;
  if (report != in.reports.end()) {
    const PeerReport& r = report->second.report;
    // Having a report is enough to count as paired: its age is not looked at here, so an outdated
    // one must be taken out of the reports for the row to change.
    row.pairing = PairingState::Paired;
    // The beacon's name comes before the pin's, so a renamed machine shows its new name while it
    // is sighted.
    row.name = b ? b->beacon.name : pin.name;
    row.addresses = r.addresses;
    if (row.addresses.empty()) row.addresses.push_back(address_from_pin(pin, r.link));
    row.launchability = launchability(r.can_launch);
    row.accelerator = r.accelerator;
    row.os = r.os;
    row.vitals = r.vitals;
  } else if (b) {
    // The limit itself is already too old: with a life of 30, an age of 29 is paired and 30 is
    // unreachable. The rest of the row still comes from the old beacon either way.
    row.pairing = whole_seconds(b->seen, in.now) < in.sighting_life.count() ? PairingState::Paired
                                                                             : PairingState::Unreachable;
    row.name = b->beacon.name;
    row.addresses = addresses_from_beacon(b->beacon);
    row.launchability = launchability(b->beacon.can_launch);
    row.accelerator = b->beacon.accelerator;
  } else {
    row.pairing = PairingState::Unreachable;
    row.name = pin.name;
    // Checked here so that a pin without an address gives an empty list, not a blank entry.
    if (pin.last_address) row.addresses.push_back(address_from_pin(pin, LinkClass::Unverified));
    row.launchability = {false, std::string(kNotReachable)};
  }
  return row;
}

// A beacon gives no system or readings to this row, so those fields keep their defaults.
NodeDescriptor sighted_row(const NodeId& id, const Sighting& sighting) {
  NodeDescriptor row = other_row(id);
  row.name = sighting.beacon.name;
  row.pairing = PairingState::Discovered;
  row.addresses = addresses_from_beacon(sighting.beacon);
  row.launchability = launchability(sighting.beacon.can_launch);
  row.accelerator = sighting.beacon.accelerator;
  return row;
}

// Everything here is second-hand, from the voucher's account. Readings that come without an age
// are left out, just like old ones.
NodeDescriptor vouched_row(const NodeId& id, const ViewEntry& v) {
  const protocol::VouchedPeer& peer = v.entry.peer;
  NodeDescriptor row = other_row(id);
  row.name = peer.name;
  row.pairing = PairingState::Vouched;
  row.addresses = peer.addresses;
  row.launchability = launchability(peer.can_launch);
  row.accelerator = peer.accelerator;
  row.os = peer.os;
  // A voucher's own copy may be stale; old readings would look current.
  if (peer.vitals_age_s && *peer.vitals_age_s <= kFreshVitalsS) row.vitals = peer.vitals;
  row.vouched_by = v.entry.voucher;
  row.reached_via = v.reached;
  return row;
}

// Rows come in groups: our own, pinned, sighted, then known only by vouching. With `only` set at
// most one row results, which node_row relies on when it takes the front.
std::vector<NodeDescriptor> rows_without_alerts(const ListingInputs& in, const std::optional<NodeId>& only) {
  auto wanted = [&](const NodeId& id) { return !only || *only == id; };
  std::vector<NodeDescriptor> rows;
  if (in.own && wanted(in.self)) rows.push_back(*in.own);
  // Stops here so that our own machine, if asked for by name, cannot also come out of the groups
  // below.
  if (only && *only == in.self) return rows;

  // Built before the groups because pinned and sighted machines need it too, for their vouched_by.
  std::map<NodeId, ViewEntry> view;
  for (const auto& [id, records] : in.vouches) {
    if (!wanted(id)) continue;
    // A machine whose records yield no entry gets no vouched row and no vouched_by.
    if (auto entry = vouch_entry(in.vouches, in.reports, id))
      view.emplace(id, ViewEntry{std::move(*entry), choose_voucher(in.vouches, in.reports, id)});
  }
  auto vouched_by = [&](const NodeId& id) -> std::optional<NodeId> {
    auto it = view.find(id);
    if (it == view.end()) return std::nullopt;
    return it->second.entry.voucher;
  };

  for (const auto& [id, pin] : in.pins) {
    if (id == in.self || !wanted(id)) continue;
    rows.push_back(pinned_row(id, pin, in));
    rows.back().vouched_by = vouched_by(id);
  }
  for (const auto& [id, sighting] : in.sightings) {
    // A pin outranks a sighting, and pinned_row has already made use of the sighting.
    if (in.pins.contains(id) || !wanted(id)) continue;
    rows.push_back(sighted_row(id, sighting));
    rows.back().vouched_by = vouched_by(id);
  }
  for (const auto& [id, v] : view) {
    // A pinned or sighted machine shows its vouching through vouched_by on the row it already has.
    if (id == in.self || in.pins.contains(id) || in.sightings.contains(id)) continue;
    rows.push_back(vouched_row(id, v));
  }
  return rows;
}

}  // namespace

std::vector<NodeDescriptor> list_nodes(const ListingInputs& in, const std::optional<NodeId>& only) {
  // Alerts are added afterwards in one place, so rows of every group get them, our own included.
  auto rows = rows_without_alerts(in, only);
  for (auto& row : rows)
    if (auto it = in.alerts.find(row.id); it != in.alerts.end()) row.alerts = it->second;
  return rows;
}

NodeDescriptor LocalFleet::own_row() const {
  NodeDescriptor row;
  row.id = self_id();
  row.name = name_;
  row.is_local = true;
  row.pairing = PairingState::Paired;
  row.addresses = own_addresses_;
  row.launchability = {can_launch_, can_launch_reason_};
  row.agent_version = std::string(kVersion);
  row.accelerator = accelerator_;
  row.os = std::string(discovery::local_os());
  // Sampled before any lock is taken: the source runs child processes.
  row.vitals = vitals_ ? vitals_->vitals() : protocol::NodeVitals{};
  // If the lock cannot be had, `running` keeps its default and the row is still given.
  if (auto running = state_->last_running.lock()) row.running = **running;
  return row;
}

std::vector<NodeDescriptor> LocalFleet::nodes() const { return listing(std::nullopt); }

// Our own row is not even built here, which spares sampling the vitals.
std::vector<NodeDescriptor> LocalFleet::others() const { return listing(std::nullopt, false); }

std::optional<NodeDescriptor> LocalFleet::node_row(const NodeId& node) const {
  auto rows = listing(node);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<NodeDescriptor> LocalFleet::listing(const std::optional<NodeId>& only, bool with_own) const {
  ListingInputs in{.self = self_id(), .own = std::nullopt, .pins = {}, .sightings = {}, .reports = {},
                   .vouches = {}, .now = {}, .sighting_life = sighting_life_};
  // Built only when wanted, since sampling vitals starts child processes.
  if (with_own && (!only || *only == self_id())) in.own = own_row();
  // A question about this machine alone needs none of the stores, so none is read.
  if (!only || *only != self_id()) {
    // Unreadable pins count as none, so the listing still works: a paired machine may then show as
    // discovered or vouched for, or be missing.
    in.pins = pins_.load().value_or(pins::Pins{});
    in.vouches = state_->vouches.snapshot();
    in.sightings = state_->sightings.snapshot();
    in.reports = state_->reports.snapshot();
    in.now = clock_->now();
  }
  // Without an alert board the map stays empty and no row carries an alert.
  if (alerts_) in.alerts = alerts_->snapshot();
  return list_nodes(in, only);
}

Status LocalFleet::trust(const PendingPairing& pairing, bool controller) const {
  // A clock set before 1970 gives a negative time, which the cast would turn into a huge one; it
  // is recorded as 0 instead.
  auto paired_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_seconds()));
  return pinning::record_pairing(pins_, pairing.node, pairing.public_key, protocol::DisplayName(pairing.name),
                                 paired_at, pairing.address, controller);
}

Result<bool> LocalFleet::unpair(const NodeId& node) const {
  // Forgotten first and whatever the pin store says: a machine the user
  // sent away must stop vouching at once.
  state_->vouches.clear(node);
  // An error from the store reaches the caller with the vouches already dropped.
  return pins_.remove(node);
}

Result<bool> LocalFleet::pinned(const NodeId& node) const {
  auto pins = pins_.load();
  // Unreadable pins are an error here, not a "no", unlike in the listing, which carries on without
  // them.
  if (!pins) return fail(std::move(pins.error()));
  return pins->contains(node);
}

}  // namespace nimbrel::agent::fleet
