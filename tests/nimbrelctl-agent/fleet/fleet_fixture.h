/*
 * Gives the fleet tests a LocalFleet over a real pin store, with a freshly generated identity. A
 * test makes a Fleet, adds pins through the store and hands contacts, reports and beacons straight
 * to the fleet, using the builders here for the records. The fleet learns of pins from the store's
 * file, so spoiling that file changes its later answers. LocalFleetProbe instead spoils one of the
 * states the fleet keeps behind a lock.
 */
#pragma once
// A fleet model over a temporary peers.json and a clock the test moves,
// with small builders for the records that feed it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/local_state.h"
#include "tests/fakes/vitals.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::fleet {

enum class Guarded { Discovered, LastRunning, Reports, Vouches };

// Leaves a state the way a holder that failed part-way would.
struct LocalFleetProbe {
  // The throw has to come while the guard is alive, so that the lock is released by unwinding;
  // with the guard already gone it would have been released normally. The exception goes no
  // further than this function.
  template <class T>
  static void fail_inside(Poisonable<T>& state) {
    try {
      auto guard = state.lock();
      throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
  }
  static void make_unusable(LocalFleet& fleet, Guarded which) {
    // There is no default, so a new Guarded value needs a case here; without one the call would
    // return having spoiled nothing.
    switch (which) {
      case Guarded::Discovered: return fail_inside(fleet.state_->sightings.state_);
      case Guarded::LastRunning: return fail_inside(fleet.state_->last_running);
      case Guarded::Reports: return fail_inside(fleet.state_->reports.state_);
      case Guarded::Vouches: return fail_inside(fleet.state_->vouches.state_);
    }
  }
};

namespace testing {

using namespace std::chrono_literals;
using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeId;

// An id whose order among the others is its first byte.
inline NodeId node(std::uint8_t n) {
  // The braces zero the remaining bytes, so two ids made from the same number are equal.
  NodeId::Bytes bytes{};
  bytes[0] = n;
  bytes[31] = 0x5a;
  return NodeId(bytes);
}

inline NodeAddress address(std::string addr, LinkClass link_class, std::optional<std::uint32_t> speed = std::nullopt,
                           std::uint8_t prefix_len = 24) {
  return NodeAddress{.iface = "eth0",
                     .addr = std::move(addr),
                     .prefix_len = prefix_len,
                     .link_class = link_class,
                     .speed_mbps = speed,
                     .rdma = false};
}

inline discovery::Beacon beacon(const NodeId& id, std::string name, std::vector<std::string> addresses = {},
                                bool can_launch = true, std::uint16_t port = discovery::kPeerPort) {
  discovery::Beacon b;
  b.id = id;
  b.name = protocol::DisplayName(name);
  // make_address throws on text that is no IP address, so a name such as spark.local can go into a
  // pin or a report but not into a beacon.
  for (const auto& a : addresses) b.addresses.push_back(boost::asio::ip::make_address(a));
  b.accelerator = "GB10";
  b.port = port;
  b.can_launch = can_launch;
  return b;
}

inline PeerReport report(const NodeId& id, std::vector<NodeAddress> addresses = {},
                         LinkClass link = LinkClass::Ethernet, std::uint32_t version_max = 2) {
  return PeerReport{.node = id,
                    .name = "reported",
                    .accelerator = "GB10",
                    .os = "Linux",
                    .addresses = std::move(addresses),
                    .version_max = version_max,
                    .can_launch = true,
                    .vitals = std::nullopt,
                    .link = link};
}

inline protocol::VouchedPeer vouched(const NodeId& id, bool reachable = true, std::string name = "far") {
  protocol::VouchedPeer p;
  p.node = id;
  p.name = protocol::DisplayName(name);
  p.can_launch = true;
  p.accelerator = "GB10";
  p.os = "Linux";
  p.addresses = {address("10.9.0.7", LinkClass::Ethernet)};
  p.link = LinkClass::Ethernet;
  p.reachable = reachable;
  return p;
}

using nimbrel::testing::CountingVitals;

// What the fleet tests' vitals source answers.
inline protocol::NodeVitals counted_vitals() {
  protocol::NodeVitals v;
  v.docker_ok = true;
  v.agent_uptime_s = 42;
  return v;
}

class FixedRunning final : public RunningSource {
 public:
  std::optional<std::string> running() const override { return value; }
  std::optional<std::string> value;
};

struct Fleet {
  explicit Fleet(std::vector<NodeAddress> own = {})
      : store(nimbrel::testing::real_files(), dir.path()),
        fleet(store, std::move(own), "", true, "GB10", protocol::DisplayName("here"), identity::Identity::generate(),
              clock) {}

  pins::Pin pin(const NodeId& id, std::string name = "pinned", std::optional<std::string> last = std::nullopt,
                bool controller = false) {
    pins::Pin p{id, "key", protocol::DisplayName(name), 1, std::move(last), controller};
    // A googletest ASSERT can be used only in a function that returns void, so a failed add is
    // recorded here and the test goes on.
    EXPECT_TRUE(store.add(p));
    return p;
  }
  void break_pins() { dir.write("peers.json", "{ not json"); }

  // Members are initialised in the order they are declared: store needs the path of dir, and fleet
  // needs store and clock, so dir must stay ahead of store and fleet must stay last.
  nimbrel::testing::TempDir dir;
  nimbrel::testing::FakeClock clock;
  pins::PinStore store;
  LocalFleet fleet;
};

// The row of `id` in a listing.
inline std::optional<protocol::NodeDescriptor> row_of(const std::vector<protocol::NodeDescriptor>& rows,
                                                      const NodeId& id) {
  for (const auto& r : rows)
    if (r.id == id) return r;
  return std::nullopt;
}

}  // namespace testing
}  // namespace nimbrel::agent::fleet
