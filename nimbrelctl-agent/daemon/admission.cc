/*
 * Callers are first checked by may_greet against the handshake budget, and admit then records a
 * connection under a rising id and returns a Ticket for it. The ticket reports back through
 * listened and give_back, which find the entry by that id and do nothing if it has been dropped
 * meanwhile. Addresses are normalised by plain before they are compared or stored, so that one
 * machine has one key. The connections, address sets, budget and tally share one mutex, and
 * take_tally reads and restarts the counts under it.
 */
#include "nimbrelctl-agent/daemon/admission.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nimbrel::agent::daemon {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

// The address itself: IPv4-mapped as IPv4, IPv6 without its scope, which
// says only which interface it came in on.
address plain(const address& source) {
  if (!source.is_v6()) return source;
  const address_v6 v6 = source.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return address_v6(v6.to_bytes());
}

std::set<address> plain_set(const std::vector<address>& addresses) {
  std::set<address> out;
  for (const address& a : addresses) out.insert(plain(a));
  return out;
}

// Zeroes bytes 8 to 15, so callers that differ only in the lower half share one key. `from` must
// be IPv6, as to_v6 throws on an IPv4 address.
address network_64(const address& from) {
  address_v6::bytes_type bytes = from.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return address_v6(bytes);
}

}  // namespace

// The place already held is given back as unproven, and so tallied, before the other is taken
// over. The moved-from ticket has no owner left, so its destructor does nothing.
Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    give_back(false);
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

void Admission::Ticket::listened(bool spoke) {
  if (owner_) owner_->listened(id_, spoke);
}

void Admission::Ticket::give_back(bool proved) {
  // The owner is cleared first, so a release followed by the destructor gives the place back once.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back(id_, proved);
}

// A paired machine counts by its full address even on IPv6, so its neighbours in the same /64 do
// not use up its share.
address Admission::source_of(const address& from, bool paired) const {
  if (paired || from.is_v4()) return from;
  return network_64(from);
}

// The caller must hold mu_. Once 1024 addresses are remembered, a new one adds to closed_ and sets
// unnamed_, while those already known go on being counted.
void Admission::tally(const address& from) {
  ++closed_;
  if (auto it = closed_from_.find(from); it != closed_from_.end())
    ++it->second;
  else if (closed_from_.size() < kTallyAddresses)
    closed_from_.emplace(from, 1);
  else
    unnamed_ = true;
}

bool Admission::may_greet(const address& source, const address& local, GreetingBudget::Clock::time_point now) {
  const address from = plain(source);
  std::lock_guard lock(mu_);
  // Paired machines are let through before the budget is asked, so they spend none of it.
  if (paired_.contains(from)) return true;
  if (greetings_.admit(greeting_source(from, plain(local)), now)) return true;
  ++refused_;
  tally(from);
  return false;
}

Admission::Ticket Admission::admit(const address& source, Drop drop) {
  const address from = plain(source);
  Drop dropped;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    // In the newcomer's pool, and of its source there: how many, and the
    // oldest of each kind, in the order they go.
    using Held = std::map<std::uint64_t, Entry>::iterator;
    struct Candidates {
      std::size_t count = 0;
      // Indexed by Said, so the slots run from silent through not yet looked at to spoken, the
      // order of dropping.
      std::array<Held, 3> oldest;
    };
    auto candidates = [this](bool paired, const address& counted) {
      Candidates all{0, {held_.end(), held_.end(), held_.end()}}, mine = all;
      auto consider = [this](Candidates& c, Held it) {
        ++c.count;
        Held& first = c.oldest[static_cast<std::size_t>(it->second.said)];
        // held_ runs in order of rising ids, so the first of a kind to be met is the oldest.
        if (first == held_.end()) first = it;
      };
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->second.paired != paired) continue;
        consider(all, it);
        if (it->second.source == counted) consider(mine, it);
      }
      return std::pair(all, mine);
    };
    bool paired = paired_.contains(from);
    address counted = source_of(from, paired);
    std::pair<Candidates, Candidates> found = candidates(paired, counted);
    // With paired_each at 4, a fifth connection from a paired address is counted again here as an
    // ordinary one.
    if (paired && (found.second.count >= limits_.paired_each || found.first.count >= limits_.paired)) {
      // No paired machine's connection makes room for another's: the
      // newcomer takes an ordinary place instead, as any caller would.
      paired = false;
      counted = source_of(from, false);
      found = candidates(false, counted);
    }
    const auto& [all, mine] = found;
    const std::size_t all_limit = paired ? limits_.paired : limits_.total;
    const std::size_t each_limit = paired ? limits_.paired_each : limits_.per_source;
    // The source's own share is looked at first, so a source at its limit loses one of its own
    // even while the pool has room. A newcomer still marked paired is under both limits by now, so
    // only ordinary connections are ever dropped.
    const Candidates* full = mine.count >= each_limit ? &mine : all.count >= all_limit ? &all : nullptr;
    auto victim = held_.end();
    // Kind outweighs age: if 3 has spoken, 5 is not yet looked at and 9 is silent, 9 goes.
    if (full)
      for (Held first : full->oldest)
        if (victim == held_.end()) victim = first;
    if (victim != held_.end()) {
      // Moved out before the erase destroys the entry, to be called once the lock is gone.
      dropped = std::move(victim->second.drop);
      tally(victim->second.from);
      ++crowded_;
      held_.erase(victim);
    }
    id = next_id_++;
    held_.emplace(id, Entry{from, counted, paired, std::move(drop)});
  }
  // Called without the lock because mu_ is not recursive: a drop that gives back a ticket on this
  // thread would otherwise lock it twice.
  if (dropped) dropped();
  // The ticket shares ownership, so the Admission outlives every ticket that still holds a place.
  return Ticket(shared_from_this(), id);
}

void Admission::give_back(std::uint64_t id, bool proved) {
  std::lock_guard lock(mu_);
  auto it = held_.find(id);
  if (it == held_.end()) return;  // dropped to make room, and tallied then
  if (!proved) tally(it->second.from);
  held_.erase(it);
}

void Admission::listened(std::uint64_t id, bool spoke) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(id); it != held_.end()) it->second.said = spoke ? Said::Something : Said::Nothing;
}

void Admission::keep_places_for(const std::vector<address>& paired) {
  // Built before locking, so the lock is held only for the swap of sets.
  std::set<address> places = plain_set(paired);
  std::lock_guard lock(mu_);
  paired_ = std::move(places);
}

void Admission::know_unpaired(const std::vector<address>& unpaired) {
  std::set<address> known = plain_set(unpaired);
  std::lock_guard lock(mu_);
  unpaired_ = std::move(known);
}

std::size_t Admission::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t Admission::held_from(const address& source) const {
  const address from = plain(source);
  std::lock_guard lock(mu_);
  const bool paired = paired_.contains(from);
  const address counted = source_of(from, paired);
  std::size_t n = 0;
  // Counts one pool only: a paired address with four paired places and a fifth connection in an
  // ordinary place gives 4.
  for (const auto& [id, entry] : held_) n += entry.paired == paired && entry.source == counted;
  return n;
}

Admission::Tally Admission::take_tally() {
  std::lock_guard lock(mu_);
  Tally out{.closed = closed_,
            .refused = refused_,
            .addresses = closed_from_.size(),
            .held = held_.size(),
            .most = {},
            .strangers = unnamed_,
            .crowded = crowded_};
  for (const auto& [from, closed] : closed_from_) {
    // Judged by the sets as they are now, not as they were when the connection closed; an address
    // in both sets counts as paired.
    const bool paired = paired_.contains(from);
    const bool unpaired = !paired && unpaired_.contains(from);
    out.strangers = out.strangers || (!paired && !unpaired);
    out.most.push_back(Caller{from, closed, paired, unpaired});
  }
  // Most first; among equals, in the order of their addresses.
  std::stable_sort(out.most.begin(), out.most.end(),
                   [](const Caller& a, const Caller& b) { return a.closed > b.closed; });
  // The min matters because resize would pad a shorter list with empty callers.
  out.most.resize(std::min(kTallyNamed, out.most.size()));
  closed_ = 0;
  refused_ = 0;
  crowded_ = 0;
  unnamed_ = false;
  closed_from_.clear();
  return out;
}

}  // namespace nimbrel::agent::daemon
