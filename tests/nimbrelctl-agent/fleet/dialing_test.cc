// Where a paired machine is dialled, in the one order every dial uses, and
// which of its addresses the peer listener keeps places for.
#include "nimbrelctl-agent/fleet/dialing.h"

#include <gtest/gtest.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;

// The default is the port the tests pass as the peer port, so an endpoint written without one is
// dialled there. Name a port only where a case is about a different one.
Endpoint dialled(const char* text, std::uint16_t port = 34334) { return {ip::make_address(text), port}; }

std::vector<Endpoint> dialled_in_turn(std::vector<const char*> texts) {
  std::vector<Endpoint> out;
  for (const char* text : texts) out.push_back(dialled(text));
  return out;
}

std::vector<ip::address> addresses_of(std::vector<const char*> texts) {
  std::vector<ip::address> out;
  for (const char* text : texts) out.push_back(ip::make_address(text));
  return out;
}

// This machine is on 10.0.0.0/24.
const std::vector<NodeAddress> kOwn = {address("10.0.0.1", LinkClass::Ethernet)};

// What is known of a machine, and the order its addresses are dialled in.
struct OrderCase {
  const char* what;
  Whereabouts where;
  std::vector<Endpoint> want;
};

// Each case's order, dialled from `own` at the peer port.
void expect_orders(std::span<const OrderCase> cases, std::span<const NodeAddress> own) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fourth argument, the port this agent listens on, is left to its default, which acts as
    // the peer port: in the cases for this machine's own addresses, one at 34334 is dropped and
    // one at 4000 stays.
    EXPECT_EQ(dial_order(c.where, own, 34334), c.want);
  }
}

TEST(DialOrder, WhereItAnsweredThenThePinThenWhereItCalledFromThenItsWordThenTheBeacons) {
  const OrderCase cases[] = {
      {"where a dial last answered, at the port it answered on, before the pin",
       {.answered = dialled("10.0.1.5", 4000), .pinned = "10.0.0.9"},
       {dialled("10.0.1.5", 4000), dialled("10.0.0.9")}},
      {"the pin, where it called from, what it announced",
       {.pinned = "10.0.0.9",
        .called_from = ip::make_address("10.0.0.19"),
        .announced = {address("10.0.0.8", LinkClass::Ethernet)}},
       dialled_in_turn({"10.0.0.9", "10.0.0.19", "10.0.0.8"})},
      {"an announced address on an own subnet before a better link elsewhere",
       {.announced = {address("10.0.0.8", LinkClass::Ethernet, 1000), address("10.93.0.2", LinkClass::Roce)}},
       dialled_in_turn({"10.0.0.8", "10.93.0.2"})},
      {"elsewhere: the best link, then the faster, and of equals the later",
       {.announced = {address("10.1.0.1", LinkClass::Ethernet, 1000), address("10.1.0.2", LinkClass::Ethernet, 1000),
                      address("10.1.0.3", LinkClass::Wireless, 50'000), address("10.1.0.4", LinkClass::Roce),
                      address("10.1.0.5", LinkClass::Ethernet, 25'000)}},
       dialled_in_turn({"10.1.0.4", "10.1.0.5", "10.1.0.2", "10.1.0.1", "10.1.0.3"})},
      {"the beacon's last, at its port",
       {.pinned = "10.0.0.9", .beaconed = addresses_of({"10.0.0.66"}), .beacon_port = 4000},
       {dialled("10.0.0.9"), dialled("10.0.0.66", 4000)}},
      {"nothing twice",
       {.answered = dialled("10.0.0.9"),
        .pinned = "10.0.0.9",
        .called_from = ip::make_address("10.0.0.9"),
        .announced = {address("10.0.0.9", LinkClass::Ethernet)},
        .beaconed = addresses_of({"10.0.0.9"})},
       dialled_in_turn({"10.0.0.9"})},
      {"texts that are no IP address are left out; IPv6 is dialled",
       {.pinned = "spark.local",
        .announced = {address("fd00::1", LinkClass::Ethernet), address("spark.local", LinkClass::Roce)}},
       dialled_in_turn({"fd00::1"})},
      {"nothing known", {}, {}},
  };
  expect_orders(cases, kOwn);
}

// Whatever names this machine, a dial there would reach this agent's own
// listener: a pin an older version wrote with 127.0.0.1, a beacon anyone
// can send naming this machine's address, a hello or a call that did.
TEST(DialOrder, NeverThisMachineAtItsOwnPortWhateverNamesIt) {
  // fe80::1 is held with a scope and announced without one, and fd00::1 the other way round, so a
  // match must not depend on the scope.
  const std::vector<NodeAddress> own = {address("10.0.0.1", LinkClass::Ethernet),
                                        address("fe80::1%eth0", LinkClass::Ethernet, std::nullopt, 64),
                                        address("fd00::1", LinkClass::Ethernet, std::nullopt, 64)};
  const OrderCase cases[] = {
      {"a pin of loopback, then the machine's own word",
       {.pinned = "127.0.0.1", .announced = {address("10.0.0.8", LinkClass::Ethernet)}},
       dialled_in_turn({"10.0.0.8"})},
      {"a pin of this machine's address", {.pinned = "10.0.0.1"}, {}},
      {"a pin of IPv6 loopback", {.pinned = "::1"}, {}},
      {"a pin of the unspecified address", {.pinned = "0.0.0.0"}, {}},
      {"a beacon naming this machine, at the peer port, beside the machine's real address",
       {.beaconed = addresses_of({"10.0.0.1", "10.0.0.9"}), .beacon_port = 34334},
       dialled_in_turn({"10.0.0.9"})},
      {"where a dial answered, or a call came from, on this machine",
       {.answered = dialled("127.0.0.1"), .called_from = ip::make_address("::ffff:10.0.0.1")}, {}},
      {"what a hello announced: this machine's addresses in other spellings",
       {.announced = {address("::ffff:10.0.0.1", LinkClass::Ethernet), address("fe80::1", LinkClass::Ethernet),
                      address("fd00::1%eth1", LinkClass::Roce), address("127.8.0.1", LinkClass::Ethernet)}},
       {}},
      {"another port on this machine is not this agent",
       {.pinned = "10.0.0.9", .beaconed = addresses_of({"10.0.0.1"}), .beacon_port = 4000},
       {dialled("10.0.0.9"), dialled("10.0.0.1", 4000)}},
  };
  expect_orders(cases, own);
  // A listener whose port is not known leaves out nothing; one elsewhere,
  // only what leads to it.
  const Whereabouts loopback{.pinned = "127.0.0.1", .beaconed = addresses_of({"10.0.0.1"})};
  EXPECT_EQ(dial_order(loopback, own, 34334, std::nullopt), dialled_in_turn({"127.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(dial_order(loopback, own, 34334, 4000), dialled_in_turn({"127.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(dial_order(Whereabouts{.answered = dialled("127.0.0.1", 4000)}, own, 34334, 4000), dialled_in_turn({}));
}

TEST(ProvenAddresses, AllButTheBeacons) {
  const Whereabouts where{.answered = dialled("10.0.1.5", 4000),
                          .pinned = "10.0.0.9",
                          .called_from = ip::make_address("10.0.0.19"),
                          .announced = {address("10.0.0.8", LinkClass::Ethernet),
                                        address("spark.local", LinkClass::Ethernet)},
                          .beaconed = addresses_of({"10.0.0.66", "10.0.0.9"}),
                          .beacon_port = std::nullopt};
  EXPECT_EQ(proven_addresses(where), addresses_of({"10.0.1.5", "10.0.0.9", "10.0.0.19", "10.0.0.8"}));
  EXPECT_EQ(proven_addresses(Whereabouts{.beaconed = addresses_of({"10.0.0.66"})}), addresses_of({}));
}

TEST(DialBackAddress, NeverLoopbackNorAnAddressOfThisMachine) {
  const std::vector<NodeAddress> own = {address("10.0.0.1", LinkClass::Ethernet),
                                        address("fd00::1", LinkClass::Ethernet, std::nullopt, 64)};
  struct Case {
    const char* from;
    std::optional<const char*> back;
  };
  // An IPv4 caller on a socket that takes both families shows up as ::ffff:10.0.0.7. The result
  // has to be the plain IPv4 form, as the two compare as different addresses, and the loopback and
  // own-address checks must hold for the mapped form too.
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7"}, {"::ffff:10.0.0.7", "10.0.0.7"}, {"fd00::7", "fd00::7"},
      {"127.0.0.1", std::nullopt}, {"127.8.0.1", std::nullopt}, {"::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt}, {"0.0.0.0", std::nullopt}, {"10.0.0.1", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt}, {"fd00::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const auto back = dial_back_address(ip::make_address(c.from), own);
    EXPECT_EQ(back, c.back ? std::optional(ip::make_address(*c.back)) : std::nullopt);
  }
}

// What the fleet gathers for the poll: the machines' pins, where dials
// answered, where they called from, what they reported and any beacon.
TEST(DialablePeers, EveryPairedMachineInTheOneOrderWithPlacesOnlyWhereItProvedItself) {
  Fleet f(kOwn);
  f.pin(node(1), "answered elsewhere", "10.0.0.11");
  f.fleet.contacts().answered_at(node(1), dialled("10.0.5.11"));
  f.fleet.reports().record(
      report(node(1), {address("10.93.0.11", LinkClass::Roce), address("10.0.0.11", LinkClass::Ethernet)}));
  f.pin(node(2), "a forged beacon", "10.0.0.12");
  f.fleet.observe(beacon(node(2), "forger", {"10.0.0.66"}));
  f.pin(node(3), "moved", "10.0.0.13");
  f.fleet.contacts().called_from(node(3), ip::make_address("10.0.0.23"));
  f.pin(node(4), "only a beacon");
  f.fleet.observe(beacon(node(4), "b", {"10.0.0.14"}, true, 4000));
  f.pin(node(5), "nothing known");
  f.pin(node(6), "a name", "spark.local");
  f.fleet.observe(beacon(node(7), "unpinned", {"10.0.0.17"}));

  auto peers = f.fleet.dialable_peers(34334);
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, (std::vector<DialablePeer>{
                        {node(1), dialled_in_turn({"10.0.5.11", "10.0.0.11", "10.93.0.11"}),
                         addresses_of({"10.0.5.11", "10.0.0.11", "10.93.0.11"})},
                        {node(2), dialled_in_turn({"10.0.0.12", "10.0.0.66"}), addresses_of({"10.0.0.12"})},
                        {node(3), dialled_in_turn({"10.0.0.13", "10.0.0.23"}), addresses_of({"10.0.0.13", "10.0.0.23"})},
                        {node(4), {dialled("10.0.0.14", 4000)}, {}},
                    }));
  EXPECT_EQ(f.fleet.dial_addresses(node(3), 34334), (*peers)[2].addresses);

  f.break_pins();
  EXPECT_FALSE(f.fleet.dialable_peers(34334));
  EXPECT_EQ(f.fleet.dial_addresses(node(3), 34334), dialled_in_turn({"10.0.0.23"})) << "all but the pin's";
}

// The fleet's dials keep off this agent's own listener, at the peer port
// unless it was told another; a machine known only there is not polled.
TEST(DialablePeers, NoneLeadsBackToThisAgent) {
  Fleet f(kOwn);
  f.pin(node(1), "an older version's pin", "127.0.0.1");
  f.pin(node(2), "pinned here", "10.0.0.1");
  f.fleet.observe(beacon(node(2), "forged", {"10.0.0.1", "10.0.0.12"}));
  auto peers = f.fleet.dialable_peers(34334);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].node, node(2));
  EXPECT_EQ((*peers)[0].addresses, dialled_in_turn({"10.0.0.12"}));
  EXPECT_EQ(f.fleet.dial_addresses(node(1), 34334), dialled_in_turn({}));

  LocalFleet elsewhere = std::move(f.fleet).with_listening_port(4000);
  EXPECT_EQ(elsewhere.dial_addresses(node(1), 34334), dialled_in_turn({"127.0.0.1"}));
}

// A machine unpaired while this agent ran is still known by where it proved
// itself, so that its calls are not taken for a stranger's; a beacon's word
// is not enough, and the machines still paired are not among them.
TEST(UnpairedAddresses, WhereMachinesNoLongerPinnedProvedThemselves) {
  Fleet f(kOwn);
  f.pin(node(1), "unpaired", "10.0.0.11");
  f.pin(node(2), "still paired", "10.0.0.12");
  f.fleet.contacts().answered_at(node(1), dialled("10.0.0.11"));
  f.fleet.contacts().called_from(node(1), ip::make_address("10.0.0.21"));
  f.fleet.reports().record(report(node(1), {address("fd00::11", LinkClass::Ethernet)}));
  f.fleet.observe(beacon(node(1), "b", {"10.0.0.66"}));
  f.fleet.contacts().answered_at(node(2), dialled("10.0.0.12"));
  EXPECT_EQ(f.fleet.unpaired_addresses(), addresses_of({}));

  ASSERT_TRUE(f.store.remove(node(1)));
  EXPECT_EQ(f.fleet.unpaired_addresses(), addresses_of({"10.0.0.11", "10.0.0.21", "fd00::11"}));
  f.break_pins();
  // Without the pins there is no telling who is unpaired, so this is a failure and not an empty
  // list, which would mean that no such machine is known.
  EXPECT_FALSE(f.fleet.unpaired_addresses());
}

}  // namespace
}  // namespace nimbrel::agent::fleet
