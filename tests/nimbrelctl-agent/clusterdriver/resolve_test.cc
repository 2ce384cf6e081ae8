/*
 * Checks how a recipe, a list of nodes and a head become a launch plan: the ranks, where each one
 * is driven, and the serving port. A small listed fleet and a scripted rank service feed
 * resolve(), and its result is flattened to one line of text, so plans and refusals are compared
 * in the same way. Node count, port choice and address reading are also checked alone, in tables.
 * The link warning takes the same inputs as the plan and stays silent when no plan can be made.
 */
#include "nimbrelctl-agent/clusterdriver/resolve.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::clusterdriver {
namespace {

using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;
using protocol::NodeId;
using protocol::PairingState;
using protocol::SettingsMap;
using testing::CallLog;
using testing::id;
using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;
using testing::ListedFleet;
using testing::ScriptedRankService;

NodeAddress at(std::string addr, LinkClass c = LinkClass::Roce, std::uint8_t prefix = 24) {
  return NodeAddress{"eth0", std::move(addr), prefix, c, 100000, false};
}

// The local flag settles the pairing state too: a local node is Discovered, a remote one Paired.
// Launchability is set to true for both, so it is not what a refusal in these tests comes from.
NodeDescriptor node(std::string name, NodeId nid, std::vector<NodeAddress> addresses, bool local = false) {
  NodeDescriptor d;
  d.id = nid;
  d.name = protocol::DisplayName(name);
  d.is_local = local;
  d.pairing = local ? PairingState::Discovered : PairingState::Paired;
  d.addresses = std::move(addresses);
  d.launchability = {true, ""};
  return d;
}

// Must stay out of the fixture's listing: the cases that use it expect a machine the fleet does
// not know.
const NodeId kStranger = id(0x99);

class Resolving : public ::testing::Test {
 protected:
  Resolving() {
    // The order matters, because the link warning test reaches beta as listing[1].
    fleet.listing = {node("alpha", kAlpha, {at("10.0.0.1")}, true), node("beta", kBeta, {at("10.0.0.2")}),
                     node("gamma", kGamma, {at("10.0.0.3")})};
  }

  // The head stays alpha unless given, whatever the nodes are, so a list without alpha, or an
  // empty one, yields a head that is not selected.
  std::expected<ResolvedPlan, std::string> resolve_with(std::vector<NodeId> nodes, SettingsMap settings = {},
                                                        NodeId head = kAlpha) {
    return resolve(fleet, ranks, Selection{"duo", std::move(nodes), head, std::move(settings)}, "E1");
  }

  // Declared before ranks, which is constructed from it: members are initialised in declaration
  // order.
  CallLog log;
  ListedFleet fleet;
  ScriptedRankService ranks{log, "alpha"};
};

// Gives rank, name and target for each rank, then the port, or the error text after "refused: ".
// The peer is dereferenced for remote targets alone; a local one prints as "local".
std::string described(const std::expected<ResolvedPlan, std::string>& plan) {
  if (!plan) return "refused: " + plan.error();
  std::string out;
  for (const auto& r : plan->ranks) {
    out += fmt::format("{}{}@{} ", r.assignment.rank, r.name.str(),
                       r.target.is_local() ? std::string("local") : fleet::socket_text(*r.target.peer));
  }
  return out + fmt::format("serving {}", plan->serving_port);
}

// Gamma is selected first yet ends at rank 2: the head takes rank 0, and the order of selection
// does not carry over.
TEST_F(Resolving, GivesEveryRankInRankOrderWithWhereItIsDriven) {
  auto plan = resolve_with({kGamma, kAlpha, kBeta});
  EXPECT_EQ(described(plan), "0alpha@local 1beta@10.0.0.2:34334 2gamma@10.0.0.3:34334 serving 8888");
  // The comparison above does not stop the test when it fails, so this must, before the plan is
  // dereferenced.
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->epoch, "E1");
  for (const auto& r : plan->ranks) {
    EXPECT_EQ(r.assignment.world_size, 3);
    EXPECT_EQ(r.assignment.master_addr, "10.0.0.1");
    EXPECT_EQ(r.assignment.recipe_hash, "hash-1");
  }
}

// The recipe's node range decides how many machines the plan insists on:
// the selection brought into the range, so a selection outside it names the
// nearest bound, and an empty one fails on the count before the head.
TEST_F(Resolving, RefusesWhatCannotBecomeAPlan) {
  ScriptedRankService unshipped(log, "alpha");
  unshipped.hash = fail(Error("recipe duo is not in any registry").context("this node does not ship recipe duo"));
  // Its one address is a host name, which does not read as a socket address, so the node is listed
  // but cannot be dialled.
  NodeDescriptor nowhere = node("eps", id(0x41), {at("spark-9.local")});

  struct Case {
    std::string what;
    std::vector<NodeId> nodes;
    cluster::NodeRange range;
    std::string refusal;
  };
  // The two empty selections part at the count. With {2, 2}, 0 is brought up to 2 and the count
  // refuses; with {0, {}}, 0 stays 0, the count agrees, and the head check is the one to refuse.
  const std::vector<Case> cases = {
      {"a machine the fleet does not list, even beside a valid selection", {kAlpha, kBeta, kStranger}, {1, {}},
       "one of those machines is not in this fleet"},
      {"the same machine twice", {kAlpha, kBeta, kBeta}, {1, {}}, "a node cannot take two ranks in one launch"},
      {"nothing selected", {}, {2, 2}, "duo needs exactly 2 nodes, 0 selected"},
      {"one short of the minimum", {kAlpha}, {2, 2}, "duo needs exactly 2 nodes, 1 selected"},
      {"one over the maximum", {kAlpha, kBeta, kGamma}, {2, 2}, "duo needs exactly 2 nodes, 3 selected"},
      {"nothing selected and no minimum to speak of", {}, {0, {}}, "the head must be one of the selected nodes"},
      {"a head that is not selected", {kBeta, kGamma}, {1, {}}, "the head must be one of the selected nodes"},
      {"a remote machine with nothing to dial it at", {kAlpha, id(0x41)}, {1, {}}, "eps has no usable network link"},
  };
  // Listed for every case, though just the last one selects it.
  fleet.listing.push_back(nowhere);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ranks.range = c.range;
    EXPECT_EQ(described(resolve_with(c.nodes)), "refused: " + c.refusal);
  }

  // Calls resolve() directly because resolve_with() is tied to the fixture's own rank service. The
  // expected text puts the added context ahead of the underlying error.
  auto unknown = resolve(fleet, unshipped, Selection{"duo", {kAlpha}, kAlpha, {}}, "E1");
  EXPECT_EQ(described(unknown), "refused: this node does not ship recipe duo: recipe duo is not in any registry");
}

// The head dials a rank's machine where this agent's own dials last
// reached it, ahead of its pin and of the better link it announced.
TEST(ResolvingOverTheFleet, DialsEachRemoteRankWhereItLastAnswered) {
  namespace ft = fleet::testing;
  ft::Fleet f({ft::address("10.0.0.1", LinkClass::Ethernet)});
  const NodeId beta = ft::node(2);
  f.pin(beta, "beta", "10.0.0.2");
  f.fleet.reports().record(ft::report(beta, {ft::address("10.9.0.2", LinkClass::Roce)}));
  CallLog log;
  ScriptedRankService ranks{log, "alpha"};
  const Selection selection{"duo", {f.fleet.self_id(), beta}, f.fleet.self_id(), {}};

  EXPECT_EQ(described(resolve(f.fleet, ranks, selection, "E1")), "0here@local 1beta@10.0.0.2:34334 serving 8888");
  f.fleet.contacts().answered_at(beta, {boost::asio::ip::make_address("10.0.7.2"), 34334});
  EXPECT_EQ(described(resolve(f.fleet, ranks, selection, "E1")), "0here@local 1beta@10.0.7.2:34334 serving 8888");
}

// An absent maximum leaves the range open above, so three nodes pass {2, nullopt}, while the
// refusal table turns three away under {2, 2}.
TEST_F(Resolving, AcceptsAnyCountWithinTheRecipesRange) {
  ranks.range = cluster::NodeRange{2, std::nullopt};
  EXPECT_TRUE(resolve_with({kAlpha, kBeta, kGamma}));
  ranks.range = cluster::NodeRange{2, 3};
  EXPECT_TRUE(resolve_with({kAlpha, kBeta}));
}

TEST(ExpectedNodes, IsTheSelectionBroughtIntoTheRange) {
  struct Case {
    std::size_t selected;
    cluster::NodeRange range;
    std::uint32_t expected;
  };
  // The last row checks saturation: 2^40 does not fit 32 bits, and since its low 32 bits are zero,
  // plain truncation would give 0 nodes instead of 4294967295.
  for (const Case& c : std::vector<Case>{{0, {2, 2}, 2},
                                         {1, {2, 2}, 2},
                                         {3, {2, 2}, 2},
                                         {5, {2, std::nullopt}, 5},
                                         {3, {1, 4}, 3},
                                         {9, {1, 4}, 4},
                                         {std::size_t{1} << 40, {1, std::nullopt}, 4294967295u}}) {
    EXPECT_EQ(expected_nodes(c.selected, c.range), c.expected) << c.selected;
  }
}

TEST(ServingPort, ComesFromTheSettingThenTheRecipeThenTheDefault) {
  using Port = Result<std::optional<std::uint16_t>>;
  struct Case {
    std::string what;
    SettingsMap settings;
    // A recipe can lack a port in two ways, an empty optional or an error, and both end at the
    // default 8888.
    Port recipe;
    std::uint16_t expected;
  };
  // A setting counts when it is an integer from 0 to 65535; otherwise it is passed over without an
  // error. Wrapped to 16 bits, 70000 would become 4464 and -1 would become 65535, so expecting
  // 8000 shows that neither is wrapped.
  const std::vector<Case> cases = {
      {"an integer setting", {{"port", 9000}}, std::optional<std::uint16_t>(8000), 9000},
      {"the lowest port", {{"port", 0}}, std::optional<std::uint16_t>(8000), 0},
      {"the highest port", {{"port", 65535}}, std::optional<std::uint16_t>(8000), 65535},
      {"a port as text", {{"port", "9000"}}, std::optional<std::uint16_t>(8000), 8000},
      {"a port as a float", {{"port", 9000.0}}, std::optional<std::uint16_t>(8000), 8000},
      {"beyond the range", {{"port", 70000}}, std::optional<std::uint16_t>(8000), 8000},
      {"negative", {{"port", -1}}, std::optional<std::uint16_t>(8000), 8000},
      {"no setting, a recipe without a port", {}, std::optional<std::uint16_t>(), 8888},
      {"no setting, a recipe that cannot be read", {}, Port(fail("no such recipe")), 8888},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serving_port(c.settings, [&] { return c.recipe; }), c.expected) << c.what;
  }
}

// Takes the same precedence through the whole of resolve(): the integer 9000 beats the recipe's
// 8000, while "9000" as text gives way to it.
TEST_F(Resolving, AsksTheRecipeForItsPortOnlyWhenTheSettingDoesNotDecide) {
  ranks.port = std::optional<std::uint16_t>(8000);
  EXPECT_EQ(resolve_with({kAlpha, kBeta}, {{"port", 9000}})->serving_port, 9000);
  EXPECT_EQ(resolve_with({kAlpha, kBeta}, {{"port", "9000"}})->serving_port, 8000);
}

TEST(SocketAddress, ReadsADottedQuadOrABracketedIpv6AddressOnly) {
  struct Case {
    std::string addr;
    std::optional<std::string> expected;
  };
  // A bare IPv6 address is turned down because its colons would run into the one before the port.
  // An octet with a leading zero is refused too, as some parsers read it as octal, and a host name
  // is not looked up.
  for (const Case& c : std::vector<Case>{{"10.0.0.5", "10.0.0.5:34334"},
                                         {"[fe80::1]", "[fe80::1]:34334"},
                                         {"fe80::1", std::nullopt},
                                         {"010.0.0.5", std::nullopt},
                                         {"10.0.0", std::nullopt},
                                         {"spark-1.local", std::nullopt},
                                         {"", std::nullopt}}) {
    auto read = socket_address(c.addr, 34334);
    EXPECT_EQ(read ? std::optional(fleet::socket_text(*read)) : std::nullopt, c.expected) << c.addr;
  }
}

TEST_F(Resolving, WarnsAboutAClusterWithoutRdmaOnly) {
  EXPECT_EQ(link_warning(fleet, ranks, Selection{"duo", {kAlpha, kBeta}, kAlpha, {}}), std::nullopt);

  // One machine off RDMA is enough: alpha still announces RoCE.
  fleet.listing[1].addresses = {at("10.0.0.2", LinkClass::Ethernet)};
  auto warned = link_warning(fleet, ranks, Selection{"duo", {kAlpha, kBeta}, kAlpha, {}});
  ASSERT_TRUE(warned);
  EXPECT_NE(warned->find("this cluster would run over Ethernet, not RDMA."), std::string::npos) << *warned;

  // Whatever stops the plan stops the warning.
  EXPECT_EQ(link_warning(fleet, ranks, Selection{"duo", {kAlpha, kStranger}, kAlpha, {}}), std::nullopt);
  // Beta is still on Ethernet and this selection warned above, so the failing hash alone accounts
  // for the silence.
  ranks.hash = fail("no such recipe");
  EXPECT_EQ(link_warning(fleet, ranks, Selection{"duo", {kAlpha, kBeta}, kAlpha, {}}), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
