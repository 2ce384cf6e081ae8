/*
 * Tests how a fleet keeps the peers that other nodes vouch for, and how it finds a way to a node:
 * directly if it is pinned here, through a voucher if not, or a refusal with its reason. A test
 * fills the Fleet fixture with pins, reports and vouches, then asks a Routes built on the spot
 * from f.fleet. Vouches are kept per voucher, so a new list or an unpairing touches only what that
 * one voucher said. A voucher carries traffic only if it has also reported.
 */
#include "nimbrelctl-agent/fleet/routing.h"

#include <gtest/gtest.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
using protocol::msg::AgentError;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Ids differ only in their second byte, which holds the index cut to 8 bits, so at most 256 of
// them are distinct. The test below also needs none of them to equal node(9).
std::vector<protocol::VouchedPeer> many(std::size_t n) {
  std::vector<protocol::VouchedPeer> out;
  for (std::size_t i = 0; i < n; ++i) {
    NodeId::Bytes bytes{};
    bytes[0] = 0x80;
    bytes[1] = static_cast<std::uint8_t>(i);
    out.push_back(vouched(NodeId(bytes)));
  }
  return out;
}

TEST(RecordVouches, ALongListChangesNothingAndAFullOneReplaces) {
  Fleet f;
  f.fleet.vouches().record(node(5), {vouched(node(9))});
  // One entry over the limit refuses the whole list. Had it been cut to 64 instead, node(9) would
  // be gone, which is what the next check tells apart.
  f.fleet.vouches().record(node(5), many(65));
  EXPECT_TRUE(Routes(f.fleet).vouch_entry(node(9))) << "65 entries dropped the earlier vouches";
  EXPECT_FALSE(Routes(f.fleet).vouch_entry(many(65).back().node));

  // Exactly 64 entries are still accepted, and they replace all that node(5) said before rather
  // than adding to it.
  f.fleet.vouches().record(node(5), many(64));
  EXPECT_FALSE(Routes(f.fleet).vouch_entry(node(9))) << "a new list replaces the old";
  EXPECT_TRUE(Routes(f.fleet).vouch_entry(many(64).back().node));

  f.fleet.vouches().record(node(5), {});
  EXPECT_EQ(f.fleet.nodes().size(), 1u) << "an empty list removes every vouch";
}

TEST(RecordVouches, NeverStoresThisNodeOrTheVoucher) {
  Fleet f;
  // Two of the four entries are dropped and the other two share an id, of which the later one
  // wins, so a single vouch is kept.
  f.fleet.vouches().record(node(5), {vouched(f.fleet.self_id()), vouched(node(5)), vouched(node(9), true, "first"),
                                   vouched(node(9), true, "second")});
  EXPECT_FALSE(Routes(f.fleet).vouch_entry(f.fleet.self_id()));
  EXPECT_FALSE(Routes(f.fleet).vouch_entry(node(5)));
  ASSERT_TRUE(Routes(f.fleet).vouch_entry(node(9)));
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9))->peer.name.str(), "second");
  EXPECT_EQ(f.fleet.nodes().size(), 2u);
}

// node(4) always answers and calls the target reachable, so a case varies only the links and what
// node(3) does. In the last two cases node(3) has both the better link and the lower id, yet
// loses: unfit vouchers are ruled out before links are compared.
TEST(ChooseVoucher, BestLinkThenLowestIdAmongReachableAnsweringVouchers) {
  struct Case {
    const char* what;
    LinkClass low_link;   // how this agent reaches voucher node(3)
    LinkClass high_link;  // ... and voucher node(4)
    bool low_reachable;
    bool low_answers;
    std::optional<NodeId> want;
  };
  const Case cases[] = {
      {"roce beats ethernet", LinkClass::Ethernet, LinkClass::Roce, true, true, node(4)},
      {"equal links: lower id", LinkClass::Ethernet, LinkClass::Ethernet, true, true, node(3)},
      {"says unreachable", LinkClass::Roce, LinkClass::Ethernet, false, true, node(4)},
      {"did not answer the poll", LinkClass::Roce, LinkClass::Ethernet, true, false, node(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f;
    // A missing report is what counts as not answering. The vouch of node(3) is still recorded
    // below, so a vouch alone does not qualify it.
    if (c.low_answers) f.fleet.reports().record(report(node(3), {}, c.low_link));
    f.fleet.reports().record(report(node(4), {}, c.high_link));
    f.fleet.vouches().record(node(3), {vouched(node(9), c.low_reachable)});
    f.fleet.vouches().record(node(4), {vouched(node(9))});
    EXPECT_EQ(Routes(f.fleet).choose_voucher(node(9)), c.want);
    EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9))->voucher, c.want);
  }
}

// Neither voucher has reported, so none can be chosen. The entry then falls back to the lowest id,
// whatever the order of recording and whatever the voucher says about reachability, and takes the
// peer's name from that same voucher.
TEST(ChooseVoucher, NoneChosenStillShowsTheLowestVoucher) {
  Fleet f;
  f.fleet.vouches().record(node(4), {vouched(node(9), false, "from four")});
  f.fleet.vouches().record(node(3), {vouched(node(9), true, "from three")});  // never polled
  EXPECT_EQ(Routes(f.fleet).choose_voucher(node(9)), std::nullopt);
  ASSERT_TRUE(Routes(f.fleet).vouch_entry(node(9)));
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9))->voucher, node(3));
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9))->peer.name.str(), "from three");
  EXPECT_EQ(row_of(f.fleet.nodes(), node(9))->reached_via, std::nullopt);
}

// The port must match the one handed to plan_control_route below, or no expected route would
// compare equal.
std::vector<Endpoint> endpoints(std::vector<const char*> ips) {
  std::vector<Endpoint> out;
  for (const char* ip : ips) out.emplace_back(boost::asio::ip::make_address(ip), 34334);
  return out;
}

// A case with a route expects exactly that route; one without expects a NotRoutable refusal that
// names the target, even when the voucher is the cause, with the reason word for word.
TEST(PlanControlRoute, RoutesOrGivesTheReason) {
  const NodeId target = node(9);
  const std::string voucher_short = node(5).short_form();
  using Setup = std::function<void(Fleet&)>;
  struct Case {
    const char* what;
    Setup setup;
    std::optional<ControlRoute> route;
    std::string reason;
  };
  const Case cases[] = {
      {"paired, reported", [&](Fleet& f) {
         f.pin(target, "t", "10.0.0.9");
         // The pinned address is expected first, then the reported one.
         f.fleet.reports().record(report(target, {address("10.0.1.9", LinkClass::Roce)}));
       },
       ControlRoute{ControlRoute::Direct{endpoints({"10.0.0.9", "10.0.1.9"})}}, ""},
      {"paired, never reported: the pin", [&](Fleet& f) { f.pin(target, "t", "10.0.0.9"); },
       ControlRoute{ControlRoute::Direct{endpoints({"10.0.0.9"})}}, ""},
      {"paired, report without addresses", [&](Fleet& f) {
         f.pin(target, "t", "10.0.0.9");
         f.fleet.reports().record(report(target, {}));
       },
       ControlRoute{ControlRoute::Direct{endpoints({"10.0.0.9"})}}, ""},
      {"vouched, voucher answering", [&](Fleet& f) {
         f.pin(node(5), "v", "10.0.0.5");
         f.fleet.reports().record(report(node(5)));
         // The relay's endpoints are those of the voucher, since that is the machine to connect
         // to.
         f.fleet.vouches().record(node(5), {vouched(target)});
       },
       ControlRoute{ControlRoute::Relay{node(5), endpoints({"10.0.0.5"})}}, ""},
      {"pin store unreadable", [](Fleet& f) { f.break_pins(); }, {},
       "this agent's pin store could not be read: parsing "},
      {"paired, old protocol", [&](Fleet& f) {
         f.pin(target, "t", "10.0.0.9");
         // The trailing 1 is the peer protocol. The address is known, but the old protocol still
         // rules the route out.
         f.fleet.reports().record(report(target, {}, LinkClass::Ethernet, 1));
       },
       {}, target.short_form() + " speaks peer protocol 1, which has no control frames; upgrade it"},
      {"voucher speaks the old protocol", [&](Fleet& f) {
         f.pin(node(5), "v", "10.0.0.5");
         f.fleet.reports().record(report(node(5), {}, LinkClass::Ethernet, 1));
         f.fleet.vouches().record(node(5), {vouched(target)});
       },
       {}, voucher_short + " speaks peer protocol 1, which has no control frames; upgrade it"},
      {"paired, no address", [&](Fleet& f) { f.pin(target, "t"); }, {},
       "it is paired with this machine but has no known address yet; wait for it to be seen, or re-add it with "
       "`nimbrelctl peer add`"},
      {"paired, address not an IP", [&](Fleet& f) { f.pin(target, "t", "spark.local"); }, {},
       "it is paired with this machine but has no known address yet; wait for it to be seen, or re-add it with "
       "`nimbrelctl peer add`"},
      {"voucher without address", [&](Fleet& f) {
         f.fleet.reports().record(report(node(5)));  // answered, yet unpinned: no last address
         f.fleet.vouches().record(node(5), {vouched(target)});
       },
       {}, voucher_short + ", which vouches for it, has no known address"},
      {"voucher not answering", [&](Fleet& f) {
         f.pin(node(5), "v", "10.0.0.5");
         f.fleet.vouches().record(node(5), {vouched(target)});
       },
       {}, "not paired with this machine, and " + voucher_short + ", which vouches for it, is not answering"},
      {"nobody vouches", [](Fleet&) {}, {},
       "not paired with this machine, and no reachable peer vouches for it; pair with it directly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f;
    c.setup(f);
    auto route = Routes(f.fleet).plan_control_route(target, 34334);
    if (c.route) {
      ASSERT_TRUE(route) << debug(route.error());
      EXPECT_EQ(*route, *c.route);
      continue;
    }
    ASSERT_FALSE(route);
    const auto* refusal = std::get_if<AgentError::NotRoutable>(&route.error().value);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->node, target);
    // The end of this reason is the store's own error text, so it is taken from a second load. The
    // first 8 characters, "parsing ", are cut off because the expected reason already ends with
    // them.
    if (std::string_view(c.what) == "pin store unreadable")
      EXPECT_EQ(refusal->reason, c.reason + f.store.load().error().joined().substr(8));
    else
      EXPECT_EQ(refusal->reason, c.reason);
  }
}

// Both vouchers name node(9), but only node(5) names node(8). Unpairing node(5) therefore removes
// node(8) altogether, while node(9) stays and is now shown under node(6).
TEST(Unpair, ForgetsEverythingTheVoucherSaid) {
  Fleet f;
  f.pin(node(5), "v", "10.0.0.5");
  f.fleet.vouches().record(node(5), {vouched(node(8)), vouched(node(9))});
  f.fleet.vouches().record(node(6), {vouched(node(9))});
  EXPECT_EQ(f.fleet.unpair(node(5)), true);
  EXPECT_FALSE(Routes(f.fleet).vouch_entry(node(8)));
  ASSERT_TRUE(Routes(f.fleet).vouch_entry(node(9)));
  EXPECT_EQ(Routes(f.fleet).vouch_entry(node(9))->voucher, node(6));
}

}  // namespace
}  // namespace nimbrel::agent::fleet
