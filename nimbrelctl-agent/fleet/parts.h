#pragma once
// The fleet's own states, one class each with its own lock: where mDNS saw
// each machine, what each polled peer last said, and what paired machines
// vouch for. Each is safe from any thread; a lock is held only for the
// operation's own reading or writing. A state whose holder left part-way
// (an exception inside the lock) is unusable for the rest of the agent's
// life and counts as empty.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/fleet/vouch.h"

namespace nimbrel::agent::fleet {

using Instant = core::io::Clock::Instant;

// An unpinned sighting is forgotten at this age, and a vouch expires at it;
// a pinned machine seen less long ago counts as present.
inline constexpr std::chrono::seconds kSightingLife{120};
inline constexpr std::chrono::seconds kVouchLife{120};
// A vouched machine's vitals are shown only while the voucher's copy is at
// most this old.
inline constexpr std::uint64_t kFreshVitalsS = 120;
// Unpinned machines the discovered map admits: a noisy network cannot grow
// it without bound. Pinned machines always get in.
inline constexpr std::size_t kMaxDiscovered = 256;
// A voucher that names more machines than this is ignored whole.
inline constexpr std::size_t kMaxVouched = 64;

// What one polled peer last said about itself, from its hello and the
// vitals frame that may follow.
struct PeerReport {
  protocol::NodeId node;  // as authenticated by TLS
  std::string name;
  std::string accelerator;
  std::string os;
  std::vector<protocol::NodeAddress> addresses;
  std::uint32_t version_max = 1;  // 1 when the hello named none
  bool can_launch = false;
  std::optional<protocol::NodeVitals> vitals;
  protocol::LinkClass link = protocol::LinkClass::Unverified;  // how this agent reached it

  bool operator==(const PeerReport&) const = default;
};

struct TimedReport {
  PeerReport report;
  Instant arrived;
  bool operator==(const TimedReport&) const = default;
};
using Reports = std::map<protocol::NodeId, TimedReport>;

// A vouch exactly as the voucher sent it, and when it arrived.
struct VouchRecord {
  protocol::VouchedPeer peer;
  Instant arrived;
};

struct Sighting {
  discovery::Beacon beacon;
  Instant seen;
};

// Vouched machine -> voucher -> what that voucher said. A vouched machine
// without records is never kept.
using Vouches = std::map<protocol::NodeId, std::map<protocol::NodeId, VouchRecord>>;
using Discovered = std::map<protocol::NodeId, Sighting>;

// Whole seconds from `then` to `now`: ages are judged in whole seconds, so
// 119.9 s is still 119.
inline std::int64_t whole_seconds(Instant then, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

struct LocalFleetProbe;

class Sightings {
 public:
  // Own beacons (`self`) are never kept; `clock` must outlive this.
  Sightings(protocol::NodeId self, const core::io::Clock& clock) : self_(std::move(self)), clock_(&clock) {}

  // Records a sighting now. A machine not yet known gets in only while
  // fewer than 256 are held, or when `pins` (read then, under the lock)
  // has it.
  void observe(discovery::Beacon beacon, const pins::PinStore& pins);
  // Forgets the sightings not in `pins` that are `life` old or older.
  void prune(const pins::Pins& pins, std::chrono::seconds life);
  std::optional<discovery::Beacon> beacon(const protocol::NodeId& node) const;
  Discovered snapshot() const;

 private:
  friend struct LocalFleetProbe;  // tests: marks the state unusable
  protocol::NodeId self_;
  const core::io::Clock* clock_;
  mutable Poisonable<Discovered> state_;
};

class PeerReports {
 public:
  // `clock` must outlive this.
  explicit PeerReports(const core::io::Clock& clock) : clock_(&clock) {}

  void record(PeerReport report);
  void clear(const protocol::NodeId& node);
  std::optional<std::uint32_t> version_max(const protocol::NodeId& node) const;
  Reports snapshot() const;

 private:
  friend struct LocalFleetProbe;
  const core::io::Clock* clock_;
  mutable Poisonable<Reports> state_;
};

// When and where each paired machine last proved its key to this one over a
// link either side opened: this agent's dial of it (the poll, a control
// request), or its own connection to this agent's listener. A machine this
// agent cannot reach may still be reaching it, and a head's supervision
// asks here before it gives up on a rank whose machine it could not ask.
// Where is kept for the dials (fleet/dialing.h): an address that answered
// is tried first next time, and one a machine called from is worth a try
// when the pinned one stops answering. Only pinned machines are noted, so
// it grows only with the machines this agent has paired with.
struct Contact {
  Instant last;  // the last proof, either way round
  // Where a dial from here last completed its handshake.
  std::optional<boost::asio::ip::tcp::endpoint> answered;
  // Where it last called this agent from, when that is an address to dial
  // it back at.
  std::optional<boost::asio::ip::address> called_from;
  bool operator==(const Contact&) const = default;
};

class Contacts {
 public:
  // `clock` must outlive this.
  explicit Contacts(const core::io::Clock& clock) : clock_(&clock) {}

  // Notes a completed pinned handshake with `node`, now.
  void heard(const protocol::NodeId& node);
  // The same, for a dial from here that completed it at `at`.
  void answered_at(const protocol::NodeId& node, const boost::asio::ip::tcp::endpoint& at);
  // The same, for a call from `node` that came from `from`.
  void called_from(const protocol::NodeId& node, const boost::asio::ip::address& from);
  std::optional<Instant> last(const protocol::NodeId& node) const;
  std::optional<Contact> contact(const protocol::NodeId& node) const;
  std::map<protocol::NodeId, Contact> snapshot() const;

 private:
  // Notes a proof now and changes what `change` changes of it.
  template <class Change>
  void note(const protocol::NodeId& node, Change change);

  const core::io::Clock* clock_;
  mutable Poisonable<std::map<protocol::NodeId, Contact>> state_;
};

class VouchBook {
 public:
  // Vouches for `self` are never kept; `clock` must outlive this.
  VouchBook(protocol::NodeId self, const core::io::Clock& clock) : self_(std::move(self)), clock_(&clock) {}

  // Replaces everything `voucher` vouched for with `peers` (this machine and
  // the voucher itself skipped). A list of more than 64 is ignored whole.
  void record(const protocol::NodeId& voucher, std::vector<protocol::VouchedPeer> peers);
  void clear(const protocol::NodeId& voucher);
  // Forgets every vouch 120 s old or older.
  void expire();
  Vouches snapshot() const;

 private:
  friend struct LocalFleetProbe;
  protocol::NodeId self_;
  const core::io::Clock* clock_;
  mutable Poisonable<Vouches> state_;
};

}  // namespace nimbrel::agent::fleet
