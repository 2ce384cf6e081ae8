/*
 * Checks how what a machine knows of others becomes one list of rows. Some tests go through a
 * LocalFleet, feeding it pins, beacons, reports and vouches, moving the fixture's clock where age
 * matters, and reading rows back with nodes() or node_row(). Others call list_nodes() on inputs
 * built by hand, with the time and every source set in the test. Both rest on one precedence: this
 * machine, then pinned, then sighted, then vouched machines, and a machine known in several ways
 * is listed once, in the earliest group. One more test follows a pin through trust() and unpair().
 */
#include <gtest/gtest.h>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fleet/listing.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/routing.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
using protocol::Launchability;
using protocol::NodeDescriptor;
using protocol::NodeVitals;
using protocol::PairingState;

// A fleet with no pins, beacons or vitals source still has one row, its own, which counts as
// paired and launchable. Its vitals are present but hold default readings.
TEST(Nodes, WithNothingKnownListsThisMachineAlone) {
  Fleet f({address("10.0.0.4", LinkClass::Ethernet)});
  auto rows = f.fleet.nodes();
  ASSERT_EQ(rows.size(), 1u);
  const NodeDescriptor& self = rows[0];
  EXPECT_EQ(self.id, f.fleet.self_id());
  EXPECT_TRUE(self.is_local);
  EXPECT_EQ(self.pairing, PairingState::Paired);
  EXPECT_EQ(self.agent_version, "0.4.0");
  EXPECT_EQ(self.os, discovery::local_os());
  EXPECT_EQ(self.addresses, f.fleet.own_addresses());
  EXPECT_EQ(self.launchability, (Launchability{true, ""}));
  // No source: every reading unsupported, docker not answering, no uptime.
  EXPECT_EQ(self.vitals, NodeVitals{});
  EXPECT_FALSE(self.vitals->accelerator_util.supported());
  EXPECT_EQ(self.running, std::nullopt);
  EXPECT_EQ(self.vouched_by, std::nullopt);
}

// The counter shows when the local vitals source is read. nodes() builds this machine's row and
// takes the count to 1, the rows asked for nodes 7 and 99 leave it there, and asking for the own
// id takes it to 2, so each build of the own row samples afresh.
TEST(Nodes, OnlyARowOfThisMachineSamplesItsVitals) {
  Fleet f;
  auto vitals = std::make_shared<CountingVitals>(counted_vitals());
  LocalFleet fleet = std::move(f.fleet).with_vitals(vitals);
  fleet.observe(beacon(node(7), "seen"));
  EXPECT_EQ(fleet.nodes()[0].vitals->agent_uptime_s, 42u);
  EXPECT_EQ(vitals->calls, 1);
  ASSERT_TRUE(fleet.node_row(node(7)));
  EXPECT_EQ(fleet.node_row(node(99)), std::nullopt);
  EXPECT_EQ(vitals->calls, 1) << "another machine's row ran the device probes";
  EXPECT_TRUE(fleet.node_row(fleet.self_id())->is_local);
  EXPECT_EQ(vitals->calls, 2);
}

// For a pinned machine each field has its own order of sources. Addresses come from a report that
// has some, else from the beacon, else from the pin's last address. The name comes from the
// beacon, however old, else from the pin. The row is Paired with a report or a recent enough
// sighting, and Unreachable otherwise.
TEST(Nodes, PinnedRowsFollowReportThenSightingThenPin) {
  struct Case {
    const char* what;
    std::optional<std::string> last_address;
    std::optional<std::chrono::seconds> seen_ago;
    std::optional<PeerReport> report;
    PairingState pairing;
    std::string name;
    std::vector<NodeAddress> addresses;
    Launchability launchability;
  };
  // The address a row shows when just a bare address string is known: no interface, prefix length
  // 0 and no speed. Its class is Unverified unless a report brings a link class, and rdma is set
  // when that class is Roce.
  auto from_pin = [](std::string addr, LinkClass c, bool rdma) {
    return NodeAddress{.iface = "", .addr = addr, .prefix_len = 0, .link_class = c, .speed_mbps = {}, .rdma = rdma};
  };
  const NodeAddress from_beacon = from_pin("10.0.0.7", LinkClass::Unverified, false);
  const Launchability unreachable{false, "not reachable right now"};
  const Launchability ok{true, ""};
  PeerReport cannot = report(node(7), {address("10.1.1.7", LinkClass::Ethernet)});
  cannot.can_launch = false;
  const Case cases[] = {
      {"neither, last address", "10.0.0.9", {}, {}, PairingState::Unreachable, "pinned",
       {from_pin("10.0.0.9", LinkClass::Unverified, false)}, unreachable},
      {"neither, no address", {}, {}, {}, PairingState::Unreachable, "pinned", {}, unreachable},
      {"seen 100 s ago", {}, 100s, {}, PairingState::Paired, "seen", {from_beacon}, ok},
      {"seen 130 s ago", {}, 130s, {}, PairingState::Unreachable, "seen", {from_beacon}, ok},
      {"report, seen 130 s ago", "10.0.0.9", 130s, report(node(7), {address("10.1.1.7", LinkClass::Ethernet)}),
       PairingState::Paired, "seen", {address("10.1.1.7", LinkClass::Ethernet)}, ok},
      {"report without addresses over roce", "10.0.0.9", {}, report(node(7), {}, LinkClass::Roce),
       PairingState::Paired, "pinned", {from_pin("10.0.0.9", LinkClass::Roce, true)}, ok},
      {"report without addresses over ethernet", "10.0.0.9", {}, report(node(7), {}, LinkClass::Ethernet),
       PairingState::Paired, "pinned", {from_pin("10.0.0.9", LinkClass::Ethernet, false)}, ok},
      {"report says it cannot launch", {}, {}, cannot, PairingState::Paired, "pinned",
       {address("10.1.1.7", LinkClass::Ethernet)}, {false, "this node reports it cannot run models"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f;
    f.pin(node(7), "pinned", c.last_address);
    if (c.seen_ago) {
      f.fleet.observe(beacon(node(7), "seen", {"10.0.0.7"}));
      f.clock.advance(*c.seen_ago);
    }
    // Recorded after the clock has moved, so the report is fresh even where the beacon is 130 s
    // old.
    if (c.report) f.fleet.reports().record(*c.report);
    auto rows = f.fleet.nodes();
    ASSERT_EQ(rows.size(), 2u) << "listed once";
    const NodeDescriptor& row = rows[1];
    EXPECT_EQ(row.pairing, c.pairing);
    EXPECT_EQ(row.name.str(), c.name);
    EXPECT_EQ(row.addresses, c.addresses);
    EXPECT_EQ(row.launchability, c.launchability);
    // The operating system is learned from the report; a pin or a beacon leaves it empty.
    EXPECT_EQ(row.os, c.report ? "Linux" : "");
    EXPECT_FALSE(row.is_local);
    EXPECT_EQ(row.agent_version, "");
  }
}

// A voucher passes on vitals together with their age. At 120 s they are shown, at 121 s they are
// hidden, and without an age they are hidden too, because nothing says how fresh they are. The row
// stays Vouched in all three cases; just the readings go.
TEST(Nodes, VouchedVitalsShowOnlyWhileAtMost120SecondsOld) {
  for (auto [age, shown] : {std::pair<std::optional<std::uint64_t>, bool>{120, true}, {121, false}, {{}, false}}) {
    SCOPED_TRACE(age ? std::to_string(*age) : "absent");
    Fleet f;
    f.pin(node(5), "voucher", "10.0.0.5");
    // The voucher is itself pinned and reporting, which is the state in which the row below names
    // it in reached_via.
    f.fleet.reports().record(report(node(5)));
    auto peer = vouched(node(9));
    peer.vitals = NodeVitals{};
    peer.vitals->agent_uptime_s = 7;
    peer.vitals_age_s = age;
    f.fleet.vouches().record(node(5), {peer});
    auto row = row_of(f.fleet.nodes(), node(9));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->pairing, PairingState::Vouched);
    EXPECT_EQ(row->vitals.has_value(), shown);
    EXPECT_EQ(row->vouched_by, node(5));
    EXPECT_EQ(row->reached_via, node(5));
  }
}

// The expected order is self, pinned 5 and 6, discovered 8, vouched 9. Node 5 vouching for itself
// adds no second row. Node 6 is pinned after its vouch was recorded and still lands in the pinned
// group, so the group is chosen when listing and not when the knowledge arrives. Node 4 calling
// node 9 unreachable does not displace node 5 as the way to it.
TEST(Nodes, EachMachineOnceInItsFirstGroup) {
  Fleet f;
  f.pin(node(5), "voucher", "10.0.0.5");
  f.fleet.reports().record(report(node(5)));
  // Discovered and vouched for: a discovered row that names its voucher.
  f.fleet.observe(beacon(node(8), "seen-too", {"10.0.0.8"}));
  // Pinned and vouched for: the pinned row.
  f.fleet.vouches().record(node(5), {vouched(node(8)), vouched(node(5)), vouched(node(6)), vouched(node(9))});
  f.pin(node(6), "also-pinned");
  // Vouched for, and reported unreachable by its voucher.
  f.fleet.vouches().record(node(4), {vouched(node(9), false)});

  auto rows = f.fleet.nodes();
  std::vector<std::pair<NodeId, PairingState>> got;
  for (const auto& r : rows) got.emplace_back(r.id, r.pairing);
  EXPECT_EQ(got, (std::vector<std::pair<NodeId, PairingState>>{{f.fleet.self_id(), PairingState::Paired},
                                                                {node(5), PairingState::Paired},
                                                                {node(6), PairingState::Unreachable},
                                                                {node(8), PairingState::Discovered},
                                                                {node(9), PairingState::Vouched}}));
  // Pinned and discovered rows name their voucher as well, but node 8 was seen directly and so has
  // no reached_via. Node 9, known by vouches alone, goes through node 5.
  EXPECT_EQ(row_of(rows, node(6))->vouched_by, node(5));
  EXPECT_EQ(row_of(rows, node(8))->vouched_by, node(5));
  EXPECT_EQ(row_of(rows, node(8))->reached_via, std::nullopt);
  EXPECT_EQ(row_of(rows, node(9))->reached_via, node(5));

  // A row published alone is exactly the listing's.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id.to_string());
    auto alone = f.fleet.node_row(r.id);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, r);
  }
}

// When the pins cannot be loaded the listing carries on without them: node 7 drops to the sighted
// group and takes its beacon's name. dialable_peers() gives no value instead, so its caller can
// tell a failed load from having no peers.
TEST(Nodes, UnreadablePinsShowAPairedMachineAsDiscovered) {
  Fleet f;
  f.pin(node(7), "pinned", "10.0.0.9");
  f.fleet.observe(beacon(node(7), "seen", {"10.0.0.7"}));
  f.break_pins();
  auto rows = f.fleet.nodes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].pairing, PairingState::Discovered);
  EXPECT_EQ(rows[1].name.str(), "seen");
  EXPECT_FALSE(f.fleet.dialable_peers(34334));
}

// Trusting the same node twice leaves one pin, carrying the second call's address and controller
// flag. The pinned name equals "farmachine": the tab and the outer spaces are gone.
TEST(TrustAndUnpair, PinOnceAndForgetVouchesEvenWithoutAPin) {
  Fleet f;
  PendingPairing pairing{"ab12", " far\tmachine ", "10.0.0.5", "1234-abcd", node(7)};
  ASSERT_TRUE(f.fleet.trust(pairing, false));
  pairing.address = "10.0.0.6";
  ASSERT_TRUE(f.fleet.trust(pairing, true));
  auto pins = f.store.load();
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ(pins->at(node(7)), (pins::Pin{node(7), "ab12", protocol::DisplayName("farmachine"),
                                          static_cast<std::uint64_t>(f.clock.unix_seconds()), "10.0.0.6", true}));

  f.fleet.vouches().record(node(8), {vouched(node(9))});
  // Node 8 was never pinned, so unpair() succeeds with the value false, meaning that no pin was
  // removed. It still has to forget what node 8 vouched for, or the entry for node 9 would outlive
  // it.
  auto removed = f.fleet.unpair(node(8));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9)), std::nullopt);
  EXPECT_EQ(f.fleet.unpair(node(7)), true);
  EXPECT_TRUE(f.store.load()->empty());
}

}  // namespace
}  // namespace nimbrel::agent::fleet

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
using protocol::NodeDescriptor;
using protocol::PairingState;

// The listing from what a caller gathered, with nothing behind it: no pin
// store, no probe, no lock.
TEST(ListNodes, EachMachineIsListedByWhatIsKnownOfIt) {
  // One hour past the clock's zero, so a case can go back a full hour without a negative time.
  const Instant now{std::chrono::hours(1)};
  const NodeId self = node(1);
  NodeDescriptor own;
  own.id = self;
  own.is_local = true;
  const pins::Pin pin{node(5), "key", protocol::DisplayName("pinned"), 1, "10.0.0.5", false};
  struct Case {
    const char* what;
    ListingInputs in;
    NodeId id;
    std::optional<PairingState> pairing;  // none: no row
    std::string name;
  };
  // Each case starts from empty inputs and adds just the sources it is about, so its row can come
  // from nowhere else. Ages are judged against the now given here.
  auto inputs = [&] {
    return ListingInputs{.self = self, .own = std::nullopt, .pins = {}, .sightings = {}, .reports = {},
                         .vouches = {}, .now = now, .sighting_life = kSightingLife};
  };
  std::vector<Case> cases;
  {
    ListingInputs in = inputs();
    in.sightings.emplace(node(7), Sighting{beacon(node(7), "stranger", {"10.0.0.7"}), now});
    cases.push_back({"sighted only", std::move(in), node(7), PairingState::Discovered, "stranger"});
  }
  {
    ListingInputs in = inputs();
    in.pins.emplace(node(5), pin);
    in.reports.emplace(node(5), TimedReport{report(node(5)), now});
    // An hour old, so it says nothing about presence any more, yet it still names the row. The
    // report is what makes the row Paired.
    in.sightings.emplace(node(5), Sighting{beacon(node(5), "seen-name"), now - std::chrono::hours(1)});
    cases.push_back({"pinned and reporting, named by its sighting", std::move(in), node(5), PairingState::Paired,
                     "seen-name"});
  }
  {
    ListingInputs in = inputs();
    in.pins.emplace(node(5), pin);
    // A sighting exactly one lifetime old already counts as gone; it has to be younger to make the
    // row Paired.
    in.sightings.emplace(node(5), Sighting{beacon(node(5), "seen-name"), now - kSightingLife});
    cases.push_back({"pinned, sighted too long ago", std::move(in), node(5), PairingState::Unreachable, "seen-name"});
  }
  {
    ListingInputs in = inputs();
    in.pins.emplace(node(5), pin);
    cases.push_back({"pinned and gone", std::move(in), node(5), PairingState::Unreachable, "pinned"});
  }
  {
    ListingInputs in = inputs();
    // Keyed first by the machine vouched for and then by its voucher, the reverse of
    // vouches().record(), which takes the voucher first. The voucher has no pin here and the row
    // still appears.
    in.vouches[node(9)].emplace(node(5), VouchRecord{vouched(node(9)), now});
    cases.push_back({"vouched only", std::move(in), node(9), PairingState::Vouched, "far"});
  }
  {
    ListingInputs in = inputs();
    in.own = own;
    cases.push_back({"this machine's row, as given", std::move(in), self, PairingState::Paired, ""});
  }
  {
    ListingInputs in = inputs();
    // Stored under this machine's own id. With own left empty the list must stay empty, and not
    // show this machine as if it were a peer.
    in.pins.emplace(self, pin);
    cases.push_back({"this machine without its row is not listed from its pin", std::move(in), self, std::nullopt,
                     ""});
  }
  for (const Case& c : cases) {
    auto rows = list_nodes(c.in);
    EXPECT_EQ(rows.size(), c.pairing ? 1u : 0u) << c.what;
    auto row = row_of(rows, c.id);
    ASSERT_EQ(row.has_value(), c.pairing.has_value()) << c.what;
    if (!row) continue;
    // The local row is passed through as given, so it is compared whole, and the pairing and name
    // columns play no part for it.
    if (row->is_local) {
      EXPECT_EQ(*row, own) << c.what;
      continue;
    }
    EXPECT_EQ(row->pairing, *c.pairing) << c.what;
    EXPECT_EQ(row->name.str(), c.name) << c.what;
    // Asking for one id gives the same rows as the full listing, because a case that gets here
    // lists exactly one machine.
    EXPECT_EQ(list_nodes(c.in, c.id), rows) << c.what << ": alone";
  }
}

// Node 5 comes before node 3, so the group decides the order and not the id. Node 3 is sighted and
// vouched for: it is listed as Discovered and still names node 5 as its voucher. Node 9 is known
// by the vouch alone and is reached through node 5, which is pinned and reporting.
TEST(ListNodes, PinnedThenSightedThenVouchedEachOnceWithTheVoucherNamed) {
  const Instant now{std::chrono::hours(1)};
  ListingInputs in{.self = node(1), .own = std::nullopt, .pins = {}, .sightings = {}, .reports = {}, .vouches = {},
                   .now = now, .sighting_life = kSightingLife};
  in.pins.emplace(node(5), pins::Pin{node(5), "key", protocol::DisplayName("voucher"), 1, std::nullopt, false});
  in.reports.emplace(node(5), TimedReport{report(node(5)), now});
  in.sightings.emplace(node(3), Sighting{beacon(node(3), "stranger"), now});
  // Vouched for, but also sighted: listed once, as sighted.
  in.vouches[node(3)].emplace(node(5), VouchRecord{vouched(node(3)), now});
  in.vouches[node(9)].emplace(node(5), VouchRecord{vouched(node(9)), now});
  auto rows = list_nodes(in);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, node(5));
  EXPECT_EQ(rows[1].id, node(3));
  EXPECT_EQ(rows[1].pairing, PairingState::Discovered);
  EXPECT_EQ(rows[1].vouched_by, node(5));
  EXPECT_EQ(rows[2].id, node(9));
  EXPECT_EQ(rows[2].vouched_by, node(5));
  EXPECT_EQ(rows[2].reached_via, node(5));
}

}  // namespace
}  // namespace nimbrel::agent::fleet
