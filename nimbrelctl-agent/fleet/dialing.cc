// Where to dial a paired machine, and gathering what is known of it from
// the fleet's states.
#include "nimbrelctl-agent/fleet/dialing.h"

#include <algorithm>
#include <utility>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/local_state.h"
#include "nimbrelctl-agent/rendezvous.h"

namespace nimbrel::agent::fleet {
namespace {

namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;
using protocol::NodeAddress;
using protocol::NodeId;

// Takes literal addresses only: a host name gives nothing and is not looked up. The error_code
// form keeps bad text from throwing.
std::optional<ip::address> ip_of(std::string_view text) {
  boost::system::error_code bad;
  const auto address = ip::make_address(text, bad);
  if (bad) return std::nullopt;
  return address;
}

// Whether `address` is this machine's: loopback, unspecified (which a
// dial takes for this machine too), or one of `own`, IPv4 ones also in
// their IPv4-mapped IPv6 form and IPv6 ones whatever their scope.
bool is_here(const ip::address& address, std::span<const NodeAddress> own) {
  ip::address plain = address;
  if (plain.is_v6()) {
    const ip::address_v6 v6 = plain.to_v6();
    plain = v6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, v6))
                              : ip::address(ip::address_v6(v6.to_bytes()));
  }
  if (plain.is_loopback() || plain.is_unspecified()) return true;
  return std::ranges::any_of(own, [&](const NodeAddress& a) {
    // The scope is cut from our own text as well, so fe80::1%en0 matches fe80::1. Without a '%'
    // the whole text is kept, and an entry that does not parse matches nothing.
    auto mine = ip_of(a.addr.substr(0, a.addr.find('%')));
    return mine && *mine == plain;
  });
}

// The announced addresses in the order to try them.
std::vector<const NodeAddress*> ranked_announced(std::span<const NodeAddress> announced,
                                                 std::span<const NodeAddress> own) {
  // Tuples compare from the left, so speed decides only between links of equal rank, and rank only
  // between addresses alike in being on our subnet or not. An unknown speed counts as 0, behind
  // any known positive one.
  auto key = [own](const NodeAddress* a) {
    return std::tuple(rendezvous::on_local_subnet(a->addr, own), fabric::link_rank(a->link_class),
                      a->speed_mbps.value_or(0));
  };
  // Listed last first, so that the stable sort puts the later of equals
  // ahead.
  std::vector<const NodeAddress*> ranked;
  // The pointers look into `announced`, so the result must not outlive it.
  for (auto it = announced.rbegin(); it != announced.rend(); ++it) ranked.push_back(&*it);
  std::stable_sort(ranked.begin(), ranked.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  return ranked;
}

// Only collects: a null pin or contact, or a machine missing from a map, leaves its fields empty.
// Judging which addresses are worth a dial is left to dial_order.
Whereabouts gather(const NodeId& node, const pins::Pin* pin, const Contact* contact, const Reports& reports,
                   const Discovered& sightings) {
  Whereabouts where;
  if (pin) where.pinned = pin->last_address;
  if (contact) {
    where.answered = contact->answered;
    where.called_from = contact->called_from;
  }
  if (auto it = reports.find(node); it != reports.end()) where.announced = it->second.report.addresses;
  if (auto it = sightings.find(node); it != sightings.end()) {
    for (const ip::address& address : it->second.beacon.addresses)
      where.beaconed.push_back(discovery::without_scope(address));
    where.beacon_port = it->second.beacon.port;
  }
  return where;
}

}  // namespace

std::vector<Endpoint> dial_order(const Whereabouts& where, std::span<const NodeAddress> own, std::uint16_t port,
                                 std::optional<std::uint16_t> listening) {
  std::vector<Endpoint> out;
  auto add = [&](const Endpoint& endpoint) {
    if (endpoint.port() == listening && is_here(endpoint.address(), own)) return;
    if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  };
  auto add_text = [&](std::string_view text) {
    if (auto address = ip_of(text)) add(Endpoint(*address, port));
  };
  // The order of these calls is the order of dialling; moving one changes which source is believed
  // first.
  if (where.answered) add(*where.answered);
  if (where.pinned) add_text(*where.pinned);
  if (where.called_from) add(Endpoint(*where.called_from, port));
  for (const NodeAddress* a : ranked_announced(where.announced, own)) add_text(a->addr);
  for (const ip::address& address : where.beaconed) add(Endpoint(address, where.beacon_port.value_or(port)));
  return out;
}

std::vector<Endpoint> dial_order(const Whereabouts& where, std::span<const NodeAddress> own, std::uint16_t port) {
  return dial_order(where, own, port, port);
}

// Ports are dropped here, so two endpoints at one address give one entry. Unlike dial_order, this
// does not filter out our own or loopback addresses.
std::vector<ip::address> proven_addresses(const Whereabouts& where) {
  std::vector<ip::address> out;
  auto add = [&out](const std::optional<ip::address>& address) {
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  };
  if (where.answered) add(where.answered->address());
  if (where.pinned) add(ip_of(*where.pinned));
  add(where.called_from);
  for (const NodeAddress& a : where.announced) add(ip_of(a.addr));
  return out;
}

std::optional<ip::address> dial_back_address(ip::address from, std::span<const NodeAddress> own) {
  // Unmapped for the sake of the returned address; is_here would see through the mapped form by
  // itself.
  if (from.is_v6() && from.to_v6().is_v4_mapped()) from = ip::make_address_v4(ip::v4_mapped, from.to_v6());
  if (is_here(from, own)) return std::nullopt;
  return from;
}

Whereabouts LocalFleet::whereabouts(const NodeId& node) const {
  // Unreadable pins leave out only what they would have said.
  const auto pins = pins_.load();
  // Points into `pins`, which must therefore live until gather has copied what it needs.
  const pins::Pin* pin = nullptr;
  if (pins)
    if (auto it = pins->find(node); it != pins->end()) pin = &it->second;
  const auto contact = state_->contacts.contact(node);
  return gather(node, pin, contact ? &*contact : nullptr, state_->reports.snapshot(), state_->sightings.snapshot());
}

std::vector<Endpoint> LocalFleet::dial_addresses(const NodeId& node, std::uint16_t port) const {
  return dial_order(whereabouts(node), own_addresses_, port, listening_port_);
}

Result<std::vector<DialablePeer>> LocalFleet::dialable_peers(std::uint16_t port) const {
  auto pins = pins_.load();
  if (!pins) return fail(std::move(pins.error()));
  // Each store is copied once before the loop, so every peer is judged by the same copies and no
  // store is locked again per machine.
  const Reports reports = state_->reports.snapshot();
  const auto contacts = state_->contacts.snapshot();
  const Discovered sightings = state_->sightings.snapshot();
  std::vector<DialablePeer> out;
  for (const auto& [id, pin] : *pins) {
    const auto contact = contacts.find(id);
    const Whereabouts where =
        gather(id, &pin, contact == contacts.end() ? nullptr : &contact->second, reports, sightings);
    DialablePeer peer{id, dial_order(where, own_addresses_, port, listening_port_), proven_addresses(where)};
    // A machine with nothing left to dial is left out of the list, even if it has proven
    // addresses.
    if (!peer.addresses.empty()) out.push_back(std::move(peer));
  }
  return out;
}

Result<std::vector<ip::address>> LocalFleet::unpaired_addresses() const {
  auto pins = pins_.load();
  if (!pins) return fail(std::move(pins.error()));
  const Reports reports = state_->reports.snapshot();
  std::vector<ip::address> out;
  // Driven by contacts: a machine known only from a report or a sighting does not appear here.
  for (const auto& [id, contact] : state_->contacts.snapshot()) {
    if (pins->contains(id)) continue;
    // No pin exists for these machines, and the empty sightings lose nothing, as proven_addresses
    // never reads what the beacon said.
    for (const ip::address& address : proven_addresses(gather(id, nullptr, &contact, reports, {})))
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace nimbrel::agent::fleet
