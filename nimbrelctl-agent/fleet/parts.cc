/*
 * Keeps what the agent learns of other machines in four separately locked maps: sightings, peer
 * reports, contacts and vouches. When a lock cannot be had, writes do nothing and reads come back
 * empty. Entries are stamped here from the clock, and sightings and vouches leave by age only when
 * prune or expire runs, so snapshots may still hold older ones. Snapshots are copies, which lets
 * callers work on them with no lock held.
 */
#include "nimbrelctl-agent/fleet/parts.h"

namespace nimbrel::agent::fleet {

void Sightings::observe(discovery::Beacon beacon, const pins::PinStore& pins) {
  if (beacon.id == self_) return;
  auto discovered = state_.lock();
  if (!discovered) return;
  // Read after the lock is taken, so time spent waiting for it does not make the sighting look
  // older.
  const Instant now = clock_->now();
  // A known machine is refreshed even when the map is full, and its whole beacon is replaced, so
  // addresses it no longer advertises go.
  if (auto it = (*discovered)->find(beacon.id); it != (*discovered)->end()) {
    it->second = Sighting{std::move(beacon), now};
    return;
  }
  // With 255 held a stranger still enters and makes 256; the next is dropped, while a pinned
  // machine makes 257. Pins that cannot be read admit nobody new.
  if ((*discovered)->size() >= kMaxDiscovered) {
    // Read under the lock: a full map must not admit two strangers at once.
    auto pinned = pins.load();
    if (!pinned || !pinned->contains(beacon.id)) return;
  }
  // Copied first, because the beacon is moved from within the call that inserts it.
  protocol::NodeId id = beacon.id;
  (*discovered)->emplace(id, Sighting{std::move(beacon), now});
}

void Sightings::prune(const pins::Pins& pins, std::chrono::seconds life) {
  auto discovered = state_.lock();
  if (!discovered) return;
  const Instant now = clock_->now();
  std::erase_if(**discovered, [&](const auto& entry) {
    return !pins.contains(entry.first) && whole_seconds(entry.second.seen, now) >= life.count();
  });
}

std::optional<discovery::Beacon> Sightings::beacon(const protocol::NodeId& node) const {
  auto discovered = state_.lock();
  if (!discovered) return std::nullopt;
  auto it = (*discovered)->find(node);
  if (it == (*discovered)->end()) return std::nullopt;
  return it->second.beacon;
}

Discovered Sightings::snapshot() const {
  auto discovered = state_.lock();
  if (!discovered) return {};
  return **discovered;
}

// Replaces the earlier report whole: one without vitals also removes the vitals held before.
void PeerReports::record(PeerReport report) {
  auto reports = state_.lock();
  if (!reports) return;
  protocol::NodeId id = report.node;
  (*reports)->insert_or_assign(id, TimedReport{std::move(report), clock_->now()});
}

void PeerReports::clear(const protocol::NodeId& node) {
  if (auto reports = state_.lock()) (*reports)->erase(node);
}

// Nothing means no report is held, which differs from 1, the value of a report whose hello named
// no version.
std::optional<std::uint32_t> PeerReports::version_max(const protocol::NodeId& node) const {
  auto reports = state_.lock();
  if (!reports) return std::nullopt;
  auto it = (*reports)->find(node);
  if (it == (*reports)->end()) return std::nullopt;
  return it->second.report.version_max;
}

Reports PeerReports::snapshot() const {
  auto reports = state_.lock();
  if (!reports) return {};
  return **reports;
}

// The first proof creates the contact. The change runs with the lock held and touches only its own
// field, so a call from a machine keeps the endpoint where it last answered.
template <class Change>
void Contacts::note(const protocol::NodeId& node, Change change) {
  auto contacts = state_.lock();
  if (!contacts) return;
  Contact& contact = (**contacts)[node];
  contact.last = clock_->now();
  change(contact);
}

void Contacts::heard(const protocol::NodeId& node) {
  note(node, [](Contact&) {});
}

void Contacts::answered_at(const protocol::NodeId& node, const boost::asio::ip::tcp::endpoint& at) {
  note(node, [&](Contact& contact) { contact.answered = at; });
}

void Contacts::called_from(const protocol::NodeId& node, const boost::asio::ip::address& from) {
  note(node, [&](Contact& contact) { contact.called_from = from; });
}

// Takes no lock itself; contact() does, and hands back a copy.
std::optional<Instant> Contacts::last(const protocol::NodeId& node) const {
  auto contact = this->contact(node);
  if (!contact) return std::nullopt;
  return contact->last;
}

std::optional<Contact> Contacts::contact(const protocol::NodeId& node) const {
  auto contacts = state_.lock();
  if (!contacts) return std::nullopt;
  auto it = (*contacts)->find(node);
  if (it == (*contacts)->end()) return std::nullopt;
  return it->second;
}

std::map<protocol::NodeId, Contact> Contacts::snapshot() const {
  auto contacts = state_.lock();
  if (!contacts) return {};
  return **contacts;
}

void VouchBook::record(const protocol::NodeId& voucher, std::vector<protocol::VouchedPeer> peers) {
  // Checked before anything is erased, so a list of 65 leaves the voucher's earlier vouches in
  // place to age out.
  if (peers.size() > kMaxVouched) return;
  auto vouches = state_.lock();
  if (!vouches) return;
  // If a voucher named X and Y and now names Y and Z, its word on X goes here, while other
  // vouchers' records of X stay.
  for (auto& [vouched, records] : **vouches) records.erase(voucher);
  const Instant now = clock_->now();
  for (auto& peer : peers) {
    if (peer.node == self_ || peer.node == voucher) continue;
    protocol::NodeId vouched = peer.node;
    (**vouches)[vouched].insert_or_assign(voucher, VouchRecord{std::move(peer), now});
  }
  // Swept last, since the erasing above can leave a machine with no voucher at all.
  std::erase_if(**vouches, [](const auto& entry) { return entry.second.empty(); });
}

// Removes what this machine said of others; what others say of it stays.
void VouchBook::clear(const protocol::NodeId& voucher) {
  auto vouches = state_.lock();
  if (!vouches) return;
  for (auto& [vouched, records] : **vouches) records.erase(voucher);
  std::erase_if(**vouches, [](const auto& entry) { return entry.second.empty(); });
}

void VouchBook::expire() {
  auto vouches = state_.lock();
  if (!vouches) return;
  const Instant now = clock_->now();
  // Each voucher's record ages on its own: with records 130 s and 40 s old, the machine stays on
  // the second. Erasing hands back the next position, so a removed entry is never stepped from.
  for (auto it = (*vouches)->begin(); it != (*vouches)->end();) {
    std::erase_if(it->second, [&](const auto& record) {
      return whole_seconds(record.second.arrived, now) >= kVouchLife.count();
    });
    it = it->second.empty() ? (*vouches)->erase(it) : std::next(it);
  }
}

Vouches VouchBook::snapshot() const {
  auto vouches = state_.lock();
  if (!vouches) return {};
  return **vouches;
}

}  // namespace nimbrel::agent::fleet
