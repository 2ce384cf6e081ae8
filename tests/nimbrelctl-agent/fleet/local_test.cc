/*
 * Checks the state a LocalFleet keeps between calls: sightings, reports, vouches and what was last
 * seen running. Beacons enter through observe(), age with the fixture's clock and leave through
 * prune(), and the effects are read back as rows or routes. Sightings and vouches share a limit of
 * 120 s, but a pin matters to sightings alone. Other tests cover the detection of running changes,
 * the matching of a peer's address to a local network, and what calls answer once one guarded
 * state is unusable.
 */
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/routing.h"

#include <gtest/gtest.h>

#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
using protocol::PairingState;

// Adds 1 for each discovered row. Pinned rows do not count, which is why the total is still 256
// after a pinned machine has been let in.
std::size_t discovered_rows(const LocalFleet& fleet) {
  std::size_t n = 0;
  for (const auto& row : fleet.nodes()) n += row.pairing == PairingState::Discovered;
  return n;
}

// The beacon carries this machine's id under another name. Were it kept, "me" could add a row or
// rename the own one; instead the single row still reads "here".
TEST(Observe, DropsOwnBeacon) {
  Fleet f;
  f.fleet.observe(beacon(f.fleet.self_id(), "me", {"10.0.0.1"}));
  auto rows = f.fleet.nodes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_local);
  EXPECT_EQ(rows[0].name.str(), "here");
}

// 256 unpinned sightings are the limit. A stranger beyond it is turned away, a pinned machine
// still gets in, and a known id is updated in place without raising the count.
TEST(Observe, HoldsAt256UnpinnedButAdmitsPinnedAndRefreshesKnown) {
  Fleet f;
  for (int i = 0; i < 256; ++i) {
    // The second byte runs from 0 to 255, which gives 256 distinct ids. The one made with i = 0 is
    // the entry renamed further down.
    NodeId::Bytes bytes{};
    bytes[0] = 1;
    bytes[1] = static_cast<std::uint8_t>(i);
    f.fleet.observe(beacon(NodeId(bytes), "n" + std::to_string(i)));
  }
  ASSERT_EQ(discovered_rows(f.fleet), 256u);

  f.fleet.observe(beacon(node(200), "stranger"));
  EXPECT_EQ(row_of(f.fleet.nodes(), node(200)), std::nullopt);

  f.pin(node(201), "friend");
  f.fleet.observe(beacon(node(201), "friend-seen"));
  auto pinned = row_of(f.fleet.nodes(), node(201));
  ASSERT_TRUE(pinned);
  // The name shows that the sighting was stored, since the pin alone would give "friend".
  EXPECT_EQ(pinned->name.str(), "friend-seen");

  // Already present: refreshed whatever the count.
  NodeId::Bytes first{};
  first[0] = 1;
  f.fleet.observe(beacon(NodeId(first), "renamed"));
  EXPECT_EQ(row_of(f.fleet.nodes(), NodeId(first))->name.str(), "renamed");
  EXPECT_EQ(discovered_rows(f.fleet), 256u);

  // With peers.json unreadable a full map admits nobody new.
  f.break_pins();
  f.fleet.observe(beacon(node(202), "friend-unknowable"));
  EXPECT_EQ(row_of(f.fleet.nodes(), node(202)), std::nullopt);
}

// An unpinned sighting of 119.9 s has not reached the limit and stays; at exactly 120 s it goes. A
// pinned machine keeps its row however old its beacon is.
TEST(Prune, ForgetsUnpinnedSightingsFrom120WholeSeconds) {
  struct Case {
    const char* what;
    std::chrono::milliseconds age;
    bool pinned;
    bool kept;
  };
  const Case cases[] = {
      {"unpinned, 119.9 s", 119'900ms, false, true},
      {"unpinned, 120 s", 120'000ms, false, false},
      {"pinned, an hour", 3'600'000ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f;
    if (c.pinned) f.pin(node(7));
    f.fleet.observe(beacon(node(7), "seen", {"10.0.0.7"}));
    f.clock.advance(c.age);
    f.fleet.prune();
    auto row = row_of(f.fleet.nodes(), node(7));
    EXPECT_EQ(row.has_value(), c.kept);
  }
}

// Without readable pins prune() cannot tell which sightings belong to pinned machines, so it drops
// none, although ten minutes is well past the limit. Vouches are judged by age and still go.
TEST(Prune, UnreadablePinsKeepEverySightingButVouchesStillExpire) {
  Fleet f;
  f.fleet.observe(beacon(node(7), "seen"));
  f.fleet.vouches().record(node(8), {vouched(node(9))});
  f.clock.advance(10min);
  f.break_pins();
  f.fleet.prune();
  EXPECT_NE(row_of(f.fleet.nodes(), node(7)), std::nullopt);
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9)), std::nullopt);
}

TEST(Prune, ExpiresVouchesFrom120WholeSeconds) {
  for (auto [age, kept] : {std::pair{119s, true}, std::pair{120s, false}}) {
    SCOPED_TRACE(age.count());
    Fleet f;
    f.fleet.vouches().record(node(8), {vouched(node(9))});
    f.clock.advance(age);
    f.fleet.prune();
    EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9)).has_value(), kept);
    EXPECT_EQ(row_of(f.fleet.nodes(), node(9)) != std::nullopt, kept);
  }
}

// refresh_running() compares the source's reading with the one it stored last and answers on a
// difference. An empty optional means no change, while RunningChanged holding nullopt means a
// change to nothing running, so callers must keep the two apart.
TEST(RefreshRunning, AnswersOnlyChanges) {
  {
    Fleet f;
    EXPECT_EQ(f.fleet.refresh_running(), std::nullopt) << "no source";
  }
  Fleet f;
  auto source = std::make_shared<FixedRunning>();
  LocalFleet fleet = std::move(f.fleet).with_running(source);
  EXPECT_EQ(fleet.refresh_running(), std::nullopt) << "nothing runs at start-up";
  source->value = "llama";
  EXPECT_EQ(fleet.refresh_running(), RunningChanged{"llama"});
  EXPECT_EQ(fleet.refresh_running(), std::nullopt) << "same reading";
  EXPECT_EQ(fleet.nodes()[0].running, "llama");
  source->value.reset();
  EXPECT_EQ(fleet.refresh_running(), RunningChanged{std::nullopt}) << "launch stopped";
  EXPECT_EQ(fleet.nodes()[0].running, std::nullopt);
}

TEST(ClassifyPeerAddress, TakesTheClassOfTheOwnAddressOnTheSameNetwork) {
  // A peer takes the class of the own address whose network contains it. 2001:db8:1::77 shares its
  // first 64 bits with 2001:db8:1::5 and is Roce, while 2001:db8:2::77 differs in the third group.
  // Taken literally, a prefix length of 0 would match every IPv6 address, so it must match none:
  // fd00::1 stays Unverified. A scope suffix such as %eth0 makes no difference.
  const std::vector<NodeAddress> own = {
      address("10.0.0.4", LinkClass::Ethernet),
      address("192.168.1.5", LinkClass::Wireless),
      address("2001:db8:1::5", LinkClass::Roce, 100'000, 64),
      address("fe80::1", LinkClass::Wireless, std::nullopt, 64),
      address("fd00::9", LinkClass::Ethernet, std::nullopt, 0),  // prefix length unknown
  };
  struct Case {
    const char* peer;
    std::vector<NodeAddress> own;
    LinkClass want;
  };
  const Case cases[] = {
      {"192.168.1.20", own, LinkClass::Wireless},
      {"10.0.0.99", own, LinkClass::Ethernet},
      {"172.16.0.9", own, LinkClass::Unverified},
      {"10.0.0.4", {}, LinkClass::Unverified},
      {"fe80::7", own, LinkClass::Wireless},
      {"fe80::7%eth0", own, LinkClass::Wireless},
      {"2001:db8:1::77", own, LinkClass::Roce},
      // Across a router: another network must not borrow the first IPv6
      // interface's class.
      {"2001:db8:2::77", own, LinkClass::Unverified},
      {"fd00::1", own, LinkClass::Unverified},
      {"fe80::7", {}, LinkClass::Unverified},
      {"not-an-address", own, LinkClass::Unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Fleet f(c.own);
    EXPECT_EQ(classify_peer_address(f.fleet.own_addresses(), c.peer), c.want);
  }
}

// Each block puts one guarded state out of use and then calls what reads or writes it. Writes are
// dropped, reads come back empty, and the other states keep working.
TEST(Unusable, EachStateCountsAsEmptyAndNothingFailsOutward) {
  {
    Fleet f;
    f.fleet.observe(beacon(node(7), "seen"));
    LocalFleetProbe::make_unusable(f.fleet, Guarded::Discovered);
    f.fleet.observe(beacon(node(8), "later"));
    f.fleet.vouches().record(node(5), {vouched(node(9))});
    // 200 s outlives the vouch, so just the own row is left: nodes 7 and 8 are missing because
    // sightings are unusable, node 9 because prune() expired its vouch.
    f.clock.advance(200s);
    f.fleet.prune();  // still expires vouches
    auto rows = f.fleet.nodes();
    EXPECT_EQ(rows.size(), 1u);
  }
  {
    Fleet f;
    f.pin(node(7), "pinned", "10.0.0.7");
    f.fleet.reports().record(report(node(7), {address("10.0.0.8", LinkClass::Roce)}));
    LocalFleetProbe::make_unusable(f.fleet, Guarded::Reports);
    f.fleet.reports().record(report(node(7)));
    f.fleet.reports().clear(node(7));
    EXPECT_TRUE(f.fleet.reports().snapshot().empty());
    EXPECT_EQ(f.fleet.reports().version_max(node(7)), std::nullopt);
    EXPECT_EQ(f.fleet.dial_addresses(node(7), 1),
              std::vector{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.7"), 1)})
        << "falls back to the pin";
    EXPECT_EQ(row_of(f.fleet.nodes(), node(7))->pairing, PairingState::Unreachable);
  }
  {
    Fleet f;
    auto source = std::make_shared<FixedRunning>();
    source->value = "llama";
    LocalFleet fleet = std::move(f.fleet).with_running(source);
    LocalFleetProbe::make_unusable(fleet, Guarded::LastRunning);
    // The source does read "llama", but with no stored reading to compare against no change is
    // reported. nodes() shows the stored reading and not the source, so it lists nothing running.
    EXPECT_EQ(fleet.refresh_running(), std::nullopt);
    EXPECT_EQ(fleet.nodes()[0].running, std::nullopt);
  }
  {
    Fleet f;
    f.fleet.vouches().record(node(5), {vouched(node(9))});
    LocalFleetProbe::make_unusable(f.fleet, Guarded::Vouches);
    f.fleet.vouches().record(node(5), {vouched(node(10))});
    f.fleet.vouches().clear(node(5));
    f.fleet.prune();
    EXPECT_EQ(f.fleet.nodes().size(), 1u);
    EXPECT_EQ(Routes(f.fleet).choose_voucher(node(9)), std::nullopt);
    // With no vouches to read, node 9 looks like any unknown machine, so planning fails with the
    // ordinary NotRoutable reason.
    auto route = Routes(f.fleet).plan_control_route(node(9), 34334);
    ASSERT_FALSE(route);
    EXPECT_EQ(std::get<protocol::msg::AgentError::NotRoutable>(route.error().value).reason,
              "not paired with this machine, and no reachable peer vouches for it; pair with it directly");
  }
}

}  // namespace
}  // namespace nimbrel::agent::fleet
