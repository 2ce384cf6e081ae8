#pragma once
// The agent's model of the machines around it: which are pinned (read from
// peers.json afresh every time), which mDNS has seen and when, what each
// polled peer last said about itself, which machines paired peers vouch
// for, and what this machine runs.
//
// One LocalFleet lives per agent, shared by every task and session; any
// operation may run on any thread at once. It holds the three states of
// fleet/parts.h (sightings, peer reports, vouches) and the last running
// summary, each with its own lock, held only for the operation's own
// reading or writing, never across a child process, a network exchange or
// a wait; no two are held together. It is also the edge where the listing's
// inputs are gathered: peers.json, the vitals source, copies of the states.
//
// Nothing here fails outward. A state whose holder left part-way (an
// exception inside the lock) is unusable for the rest of the agent's life
// and counts as empty; what cannot be read is empty or absent, and each
// caller decides what to tell the user.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/fleet/alerts.h"
#include "nimbrelctl-agent/fleet/dialing.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/fleet/vouch.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::fleet {


// Where the peer poll dials one paired machine.
struct DialablePeer {
  protocol::NodeId node;
  std::vector<SocketAddress> addresses;  // in the order to try (dial_order)
  // Where it is known to be without a beacon's word (proven_addresses).
  std::vector<boost::asio::ip::address> proven;

  bool operator==(const DialablePeer&) const = default;
};

// What the refresh task learns from `refresh_running`: nothing changed, or
// the new summary (absent when nothing runs now).
struct RunningChanged {
  std::optional<std::string> running;
  bool operator==(const RunningChanged&) const = default;
};

// One vouched machine as the listing shows it.
struct VouchEntry {
  protocol::NodeId voucher;
  protocol::VouchedPeer peer;
  bool operator==(const VouchEntry&) const = default;
};

// The link class of the interface a peer at `address` is reached through,
// among `own` (this machine's addresses): an IPv4 address takes the class
// of the first address in the same first three octets; an IPv6 address
// that of the first IPv6 address sharing its prefix under that address's
// own prefix length. Anything else is unverified.
protocol::LinkClass classify_peer_address(std::span<const protocol::NodeAddress> own, std::string_view address);

class LocalFleet final : public FleetView {
 public:
  // Everything empty, no sources and no pairing hook. `clock` must outlive
  // the model; it measures every age.
  LocalFleet(pins::PinStore pins, std::vector<protocol::NodeAddress> own_addresses, std::string can_launch_reason,
             bool can_launch, std::string accelerator, protocol::DisplayName name, identity::Identity identity,
             const core::io::Clock& clock);
  ~LocalFleet() override;
  LocalFleet(LocalFleet&&) noexcept;
  LocalFleet& operator=(LocalFleet&&) = delete;

  // Builders, used once before the model is shared; each replaces what it
  // sets.
  LocalFleet with_vitals(std::shared_ptr<const VitalsSource> source) &&;
  LocalFleet with_running(std::shared_ptr<const RunningSource> source) &&;
  LocalFleet with_pairing(std::shared_ptr<const PairingHook> hook) &&;
  // How old a sighting may grow; tests shorten it.
  LocalFleet with_sighting_life(std::chrono::seconds life) &&;
  // The alerts the rows show; without a board, none.
  LocalFleet with_alerts(std::shared_ptr<const AlertBoard> board) &&;
  // The port this agent's own peer listener takes, which no dial of a
  // paired machine may lead back to (dial_order); the peer port unless
  // set. None for a listener whose port is chosen when it binds, as in
  // tests, where nothing is left out for it.
  LocalFleet with_listening_port(std::optional<std::uint16_t> port) &&;

  const protocol::NodeId& self_id() const { return identity_.node_id(); }
  const std::vector<protocol::NodeAddress>& own_addresses() const { return own_addresses_; }
  bool can_launch() const { return can_launch_; }
  const VitalsSource* vitals_source() const { return vitals_.get(); }
  // The clock every instant of the model comes from, for ages measured
  // outside it.
  const core::io::Clock& clock() const { return *clock_; }

  // What each polled peer last said, and what paired machines vouch for.
  PeerReports& reports() const;
  VouchBook& vouches() const;
  // When each paired machine last proved its key here, either way round.
  Contacts& contacts() const;
  // peers.json, for what is decided beside the model (routing) rather
  // than in it.
  const pins::PinStore& pin_store() const { return pins_; }

  // ---- sightings, the running launch

  // Records a sighting now. Own beacons are dropped; a machine not yet known
  // gets in only while fewer than 256 are held, or when it is pinned.
  void observe(discovery::Beacon beacon);
  // Forgets unpinned sightings 120 s old or older (nothing while peers.json
  // cannot be read), then expires vouches, whatever happened before.
  void prune();
  // Asks the running source; the new summary when it differs from the last
  // one, nothing otherwise (also without a source).
  std::optional<RunningChanged> refresh_running();

  // ---- the listing

  std::vector<protocol::NodeDescriptor> nodes() const override;
  // Every row of `nodes()` but this machine's own: for housekeeping that
  // only asks who is listed, so it runs no device probe while nobody reads.
  std::vector<protocol::NodeDescriptor> others() const;
  // The row `nodes()` would give `node`, built alone: only this machine's
  // own row samples the vitals source, so publishing another machine's
  // change runs no device probe here. Nothing when the listing has no row
  // for it.
  std::optional<protocol::NodeDescriptor> node_row(const protocol::NodeId& node) const;
  // ---- where to dial a paired machine (dialing.h)

  // dial_order over what is known of `node` and this machine's addresses;
  // unreadable pins leave out only the pin's address.
  std::vector<SocketAddress> dial_addresses(const protocol::NodeId& node, std::uint16_t port) const override;
  // Where to poll each paired machine, in pin order, leaving out those with
  // no address to dial; `port` for the addresses that come without one. The
  // pin store's error when it cannot be read.
  Result<std::vector<DialablePeer>> dialable_peers(std::uint16_t port) const;
  // Where machines that proved themselves to this agent, and are no longer
  // pinned, were known to be without a beacon's word: machines unpaired
  // here while it ran. The pin store's error when it cannot be read.
  Result<std::vector<boost::asio::ip::address>> unpaired_addresses() const;

  PairingTask pair(protocol::NodeId node, std::string code) const override;
  PairingTask pair_at(std::string target, std::string code) const override;
  Status trust(const PendingPairing& pairing, bool controller) const override;
  Result<bool> unpair(const protocol::NodeId& node) const override;
  Result<bool> pinned(const protocol::NodeId& node) const override;

 private:
  struct State;
  friend struct LocalFleetProbe;  // tests: marks a state unusable

  std::vector<protocol::NodeDescriptor> listing(const std::optional<protocol::NodeId>& only,
                                                bool with_own = true) const;
  Whereabouts whereabouts(const protocol::NodeId& node) const;
  protocol::NodeDescriptor own_row() const;

  pins::PinStore pins_;
  std::vector<protocol::NodeAddress> own_addresses_;
  std::string can_launch_reason_;
  bool can_launch_;
  std::string accelerator_;
  protocol::DisplayName name_;
  identity::Identity identity_;
  const core::io::Clock* clock_;
  std::shared_ptr<const VitalsSource> vitals_;
  std::shared_ptr<const RunningSource> running_;
  std::shared_ptr<const PairingHook> pairing_;
  std::chrono::seconds sighting_life_ = kSightingLife;
  std::shared_ptr<const AlertBoard> alerts_;
  std::optional<std::uint16_t> listening_port_ = protocol::kPeerPort;
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::agent::fleet
