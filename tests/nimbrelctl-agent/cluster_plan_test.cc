/*
 * Checks how a cluster launch is planned from a set of nodes: who gets which rank, which of the
 * head's addresses the others meet at, how good the slowest link is, and the exact words of a
 * refusal. Small builders make nodes that pass by default, so a case spells out only what it
 * changes. One table of such cases runs through a single loop that expects either a whole plan or
 * a refusal. Separate tests cover what the table cannot show: ranks past sixteen bits, the text of
 * a node's own refusals, and fresh epochs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nimbrelctl-agent/cluster_launch.h"

namespace nimbrel::agent::cluster {
namespace {

using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;
using protocol::NodeId;
using protocol::PairingState;

// Only the first byte differs between these ids, so that byte alone decides how they sort.
NodeId id(std::uint8_t first) {
  NodeId::Bytes b{};
  b[0] = first;
  return NodeId(b);
}

// Every address sits on the same interface name, so no case can pass or fail because of it. The
// speed stays absent unless given.
NodeAddress at(std::string addr, std::uint8_t prefix, LinkClass c, std::optional<std::uint32_t> speed = std::nullopt) {
  return NodeAddress{"eth0", std::move(addr), prefix, c, speed, false};
}

// Paired and able to launch unless told otherwise, so a refusal in a case comes from the one thing
// that case changes.
NodeDescriptor node(std::string name, NodeId nid, std::vector<NodeAddress> addresses,
                    PairingState pairing = PairingState::Paired, bool local = false) {
  NodeDescriptor d;
  d.id = nid;
  d.name = protocol::DisplayName(name);
  d.is_local = local;
  d.pairing = pairing;
  d.addresses = std::move(addresses);
  d.launchability = {true, ""};
  return d;
}

// The head has the largest of the three ids. Sorting by id alone would put it last, so finding it
// at rank 0 proves it is moved to the front on purpose.
const NodeId kHead = id(0xee);
const NodeId kA = id(0x0a);
const NodeId kC = id(0x0c);

// The head is local and merely Discovered, yet plans with it succeed: the pairing rule binds the
// other nodes, not the head.
NodeDescriptor head_on(std::vector<NodeAddress> addresses) {
  return node("head", kHead, std::move(addresses), PairingState::Discovered, /*local=*/true);
}

// One row of the table. A non-empty refusal means no plan is expected, and the plan fields below
// are then not looked at.
struct PlanCase {
  std::string what;
  std::vector<NodeDescriptor> nodes;
  // Passed to the planner as it stands and not taken from the size of nodes, so a row can make the
  // two disagree.
  std::uint32_t expected_nodes;
  // A plan: the ranks' nodes, the rendezvous, the link class and whether it
  // warns. Or the refusal's text.
  std::vector<NodeId> ranks = {};
  std::string master_addr = {};
  // Rows that leave this out still check it: they expect RoCE.
  LinkClass link = LinkClass::Roce;
  bool warns = false;
  std::string refusal = {};
};

// The refusal rows also fix the order of the checks: the node count, then each node in turn, then
// the presence of the head. A node listed twice is refused as a duplicate only if its first entry
// passes; if that entry is unpaired, the pairing message wins.
std::vector<PlanCase> plan_cases() {
  const NodeAddress roce_head = at("10.60.0.1", 24, LinkClass::Roce, 200000);
  const NodeAddress roce_a = at("10.60.0.2", 24, LinkClass::Roce, 200000);
  const NodeAddress roce_c = at("10.60.0.3", 24, LinkClass::Roce, 200000);
  // Still paired, so its refusal can only come from launchability.
  NodeDescriptor unable = node("gamma", kC, {roce_c});
  unable.launchability = {false, "docker is not answering"};
  return {
      {.what = "input order plays no part: the head, then by id",
       .nodes = {node("c", kC, {roce_c}), head_on({roce_head}), node("a", kA, {roce_a})},
       .expected_nodes = 3,
       .ranks = {kHead, kA, kC},
       .master_addr = "10.60.0.1"},
      {.what = "a vouched node is not paired",
       .nodes = {head_on({roce_head}), node("alpha", kA, {roce_a}, PairingState::Vouched)},
       .expected_nodes = 2,
       .refusal = "alpha is not paired; pair it before launching on it"},
      {.what = "a node that cannot launch",
       .nodes = {head_on({roce_head}), unable},
       .expected_nodes = 2,
       .refusal = "gamma cannot run a model: docker is not answering"},
      {.what = "a node listed twice whose first entry passes",
       .nodes = {head_on({roce_head}), node("a", kA, {roce_a}), node("a", kA, {roce_a})},
       .expected_nodes = 3,
       .refusal = "a node cannot take two ranks in one launch"},
      {.what = "a node listed twice whose first entry is not paired",
       .nodes = {head_on({roce_head}), node("a", kA, {roce_a}, PairingState::Unreachable),
                 node("a", kA, {roce_a}, PairingState::Unreachable)},
       .expected_nodes = 3,
       .refusal = "a is not paired; pair it before launching on it"},
      {.what = "the node count is checked first",
       .nodes = {node("a", kA, {roce_a}, PairingState::Discovered)},
       .expected_nodes = 2,
       .refusal = "r needs exactly 2 nodes, 1 selected"},
      {.what = "an unpaired node is reported before the missing head",
       .nodes = {node("a", kA, {roce_a}), node("c", kC, {roce_c}, PairingState::Pairing)},
       .expected_nodes = 2,
       .refusal = "c is not paired; pair it before launching on it"},
      {.what = "an empty selection passes the count and has no head",
       .nodes = {},
       .expected_nodes = 0,
       .refusal = "the head must be one of the selected nodes"},
      {.what = "the head alone takes its best candidate whatever its text; prefix 0 never",
       .nodes = {head_on({at("192.168.1.2", 24, LinkClass::Wireless, 900000), at("fe80::1", 64, LinkClass::Ethernet),
                          at("10.9.0.1", 0, LinkClass::InfiniBand, 400000)})},
       .expected_nodes = 1,
       .ranks = {kHead},
       .master_addr = "fe80::1",
       .link = LinkClass::InfiniBand},
      {.what = "of equal candidates the later-listed one",
       .nodes = {head_on({at("10.60.0.1", 24, LinkClass::Roce, 200000), at("10.60.0.11", 24, LinkClass::Roce, 200000)}),
                 node("a", kA, {roce_a})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.60.0.11"},
      {.what = "the shared subnet beats a better link the other node is not on",
       .nodes = {head_on({at("10.0.1.5", 24, LinkClass::Ethernet), at("192.168.7.2", 16, LinkClass::InfiniBand)}),
                 node("a", kA, {at("10.0.1.9", 24, LinkClass::Ethernet)})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.0.1.5",
       .link = LinkClass::Ethernet,
       .warns = true},
      {.what = "the other node's address is matched under the head address's prefix",
       .nodes = {head_on({at("10.1.0.1", 16, LinkClass::Roce), at("172.16.0.1", 24, LinkClass::InfiniBand)}),
                 node("a", kA, {at("10.1.200.3", 24, LinkClass::Roce)})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.1.0.1"},
      {.what = "only the other node's rendezvous-capable addresses count",
       .nodes = {head_on({at("10.1.0.1", 16, LinkClass::InfiniBand), at("172.16.0.1", 24, LinkClass::Roce)}),
                 node("a", kA, {at("10.1.0.2", 16, LinkClass::Wireless), at("172.16.0.9", 24, LinkClass::Roce)})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "172.16.0.1"},
      {.what = "IPv6 never shares a subnet",
       .nodes = {head_on({at("fd00::1", 16, LinkClass::InfiniBand), at("10.60.0.1", 24, LinkClass::Roce)}),
                 node("a", kA, {at("fd00::2", 16, LinkClass::InfiniBand), roce_a})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.60.0.1",
       .link = LinkClass::InfiniBand},
      {.what = "nothing shared with an address-less node: the head's preferred address, prefix 0 or not",
       .nodes = {head_on({at("10.0.0.1", 24, LinkClass::Ethernet), at("10.9.0.1", 0, LinkClass::Roce)}),
                 node("a", kA, {})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.9.0.1"},
      {.what = "a prefix above 32 is no candidate beside other nodes",
       .nodes = {head_on({at("10.60.0.1", 33, LinkClass::InfiniBand), at("10.60.0.5", 24, LinkClass::Ethernet)}),
                 node("a", kA, {roce_a})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.60.0.5"},
      {.what = "a head with only wireless, virtual and loopback addresses",
       .nodes = {node("alpha", kHead,
                      {at("192.168.1.2", 24, LinkClass::Wireless), at("172.17.0.1", 16, LinkClass::Virtual),
                       at("127.0.0.1", 8, LinkClass::Loopback)}),
                 node("a", kA, {roce_a})},
       .expected_nodes = 2,
       .refusal = "alpha has no usable network link for a cluster"},
      {.what = "one Ethernet node makes the whole cluster Ethernet",
       .nodes = {head_on({roce_head, at("10.0.1.1", 24, LinkClass::Ethernet)}),
                 node("a", kA, {roce_a, at("10.0.1.2", 24, LinkClass::Ethernet)}),
                 node("c", kC, {at("10.0.1.3", 24, LinkClass::Ethernet)})},
       .expected_nodes = 3,
       .ranks = {kHead, kA, kC},
       .master_addr = "10.0.1.1",
       .link = LinkClass::Ethernet,
       .warns = true},
      {.what = "an unverified link ranks below Ethernet and does not warn",
       .nodes = {head_on({roce_head}), node("a", kA, {at("10.60.0.2", 24, LinkClass::Ethernet)}),
                 node("c", kC, {at("10.60.0.3", 24, LinkClass::Unverified)})},
       .expected_nodes = 3,
       .ranks = {kHead, kA, kC},
       .master_addr = "10.60.0.1",
       .link = LinkClass::Unverified},
      {.what = "RoCE and InfiniBand do not warn; the worse class is the cluster's",
       .nodes = {head_on({at("10.60.0.1", 24, LinkClass::InfiniBand)}), node("a", kA, {roce_a})},
       .expected_nodes = 2,
       .ranks = {kHead, kA},
       .master_addr = "10.60.0.1",
       .link = LinkClass::Roce},
  };
}

// Expected word for word, and the same for two nodes as for three. Only rows whose cluster class
// is Ethernet expect it; an Unverified cluster gives none.
constexpr std::string_view kWarning =
    "this cluster would run over Ethernet, not RDMA. EP=2 decode is all-reduce bound, so expect several times lower "
    "throughput than the published numbers.";

TEST(ClusterPlan, Cases) {
  const protocol::SettingsMap settings{{"max_model_len", 32768}, {"kv_cache_dtype", "fp8"}};
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.what);
    // The planner takes pointers, which stay good because the loop keeps the table alive until its
    // last row.
    std::vector<const NodeDescriptor*> refs;
    for (const NodeDescriptor& n : c.nodes) refs.push_back(&n);
    auto got = plan("r", "hash-r", c.expected_nodes, refs, kHead, settings, "epoch-1");
    // A refusal has no plan to read, so the row ends here.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.refusal);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it do not run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->epoch, "epoch-1");
    EXPECT_EQ(got->recipe, "r");
    EXPECT_EQ(got->link, c.link);
    // Without a warning the field must be absent; an empty string would fail.
    EXPECT_EQ(got->link_warning, c.warns ? std::optional<std::string>(kWarning) : std::nullopt);
    // Must hold before the loop below indexes the plan's ranks.
    ASSERT_EQ(got->ranks.size(), c.ranks.size());
    for (std::size_t r = 0; r < c.ranks.size(); ++r) {
      const RankAssignment& a = got->ranks[r];
      // Each rank carries the same rendezvous, recipe, hash and settings; only node and rank
      // differ. In the first row, rank 1 is kA with a world size of 3 and the address 10.60.0.1.
      EXPECT_EQ(debug(a), debug(RankAssignment{c.ranks[r], static_cast<std::uint16_t>(r),
                                               static_cast<std::uint16_t>(c.ranks.size()), c.master_addr, 29500, "r",
                                               "hash-r", settings}));
    }
  }
}

// A plain cast to sixteen bits would turn rank 65536 into a second rank 0, and a world size of
// 65537 into 1.
TEST(ClusterPlan, RankAndWorldSizeSaturate) {
  // 65,537 nodes on one subnet: ranks 65535 and 65536 both read 65535.
  constexpr std::size_t kNodes = 65537;
  std::vector<NodeDescriptor> nodes;
  nodes.reserve(kNodes);
  nodes.push_back(head_on({at("10.0.0.1", 8, LinkClass::Roce)}));
  for (std::size_t i = 1; i < kNodes; ++i) {
    NodeId::Bytes b{};
    b[0] = 0x01;  // below the head's id, so the head stays apart
    // The counter is written high byte first, so ids sort in the order of i and none repeats: 258
    // gives 0, 1, 2 and 65536 gives 1, 0, 0.
    b[1] = static_cast<std::uint8_t>(i >> 16);
    b[2] = static_cast<std::uint8_t>(i >> 8);
    b[3] = static_cast<std::uint8_t>(i);
    NodeDescriptor n = node("n", NodeId(b), {});
    n.addresses.push_back(at("10.1.0.1", 8, LinkClass::Roce));
    nodes.push_back(std::move(n));
  }
  // Pointers are taken only once the vector is full, since growing it could move the nodes.
  std::vector<const NodeDescriptor*> refs;
  for (const NodeDescriptor& n : nodes) refs.push_back(&n);
  auto got = plan("r", "h", kNodes, refs, kHead, {}, "e");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->ranks.size(), kNodes);
  EXPECT_EQ(got->ranks[65534].rank, 65534);
  // The largest value that fits, reached exactly; the next rank is the first one held back.
  EXPECT_EQ(got->ranks[65535].rank, 65535);
  EXPECT_EQ(got->ranks[65536].rank, 65535);
  EXPECT_EQ(got->ranks[0].world_size, 65535);
  EXPECT_EQ(got->ranks[0].node, kHead);
}

// The message names the recipe as it was passed in, then the count needed, then the count
// selected.
TEST(ClusterPlan, WrongCountNamesBothCounts) {
  NodeDescriptor h = head_on({at("10.60.0.1", 24, LinkClass::Roce)});
  const NodeDescriptor* refs[] = {&h};
  auto got = plan("deepseek-v4-flash-nvfp4-ep2", "h", 2, refs, kHead, {}, "e");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "deepseek-v4-flash-nvfp4-ep2 needs exactly 2 nodes, 1 selected");
}

// The text a reason gives locally must be the very text its reply carries to the head.
TEST(RefusalReasonText, EachCase) {
  using R = RefusalReason;
  struct Case {
    RefusalReason reason;
    std::string text;
  };
  // The mismatch takes the head's hash before this node's; swapped, the message would blame the
  // wrong side.
  for (const Case& c : {
           Case{{R::RecipeMismatch{"pair", "aaa", "bbb"}},
                "recipe pair differs between nodes: head has aaa, this node has bbb. Update both to the same "
                "nimbrelctl before launching."},
           Case{{R::AlreadyReserved{"pair", 42}},
                "this node is already reserved for a launch of pair; that reservation lapses in 42s, unless that "
                "launch starts or releases it sooner: start another launch after that"},
           Case{{R::Other{"anything: at all"}}, "anything: at all"},
           Case{{R::RuntimeUnavailable{}}, "the container runtime is not answering on this node"},
           Case{{R::CannotRunModels{"client mode"}}, "this node cannot run models: client mode"},
       }) {
    EXPECT_EQ(c.reason.message(), c.text);
    EXPECT_EQ(c.reason.reply(), (PrepareReply{PrepareReply::Refused{c.text}}));
  }
}

// Sixteen draws must give sixteen different values, so a constant or early-repeating epoch fails.
TEST(NewEpoch, ThirtyTwoLowercaseHexCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto epoch = new_epoch();
    ASSERT_TRUE(epoch) << epoch.error().joined();
    ASSERT_EQ(epoch->size(), 32u);
    // Uppercase digits fail too, and the whole epoch is printed with the failure.
    for (char ch : *epoch) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *epoch;
    seen.insert(*epoch);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace nimbrel::agent::cluster
