/*
 * Decides how a multi-node launch is laid out, and turns the launch records into JSON and text.
 * The planner takes the selected nodes and the head, refuses the first problem it meets, then
 * picks one rendezvous address on the head, finds the weakest link among the nodes, and hands out
 * ranks with the head first. Each rank gets its own assignment, differing from the others only in
 * node and rank. Refusals on either side are kept as typed reasons and become sentences only when
 * asked for. The planner keeps no state and contacts no node; the epoch is made separately and
 * passed in.
 */
#include "nimbrelctl-agent/cluster_launch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/rendezvous.h"
#include "nimbrelctl-agent/secret_io.h"
#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"
#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::protocol::json::codec {

using agent::cluster::PrepareReply;
using agent::cluster::RankAssignment;

// These specializations must stand before the first use of the codecs further down, since a
// template may not be specialized after it has been instantiated.
template <>
struct Schema<RankAssignment> {
  using V = RankAssignment;
  static constexpr std::string_view name = "RankAssignment";
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"),
                                     field<&V::rank, U16>("rank"),
                                     field<&V::world_size, U16>("world_size"),
                                     field<&V::master_addr, Text>("master_addr"),
                                     field<&V::master_port, U16>("master_port"),
                                     field<&V::recipe, Text>("recipe"),
                                     field<&V::recipe_hash, Text>("recipe_hash"),
                                     field<&V::settings, SettingsMapC>("settings")};
};

template <>
struct Schema<PrepareReply> {
  static constexpr std::string_view name = "PrepareReply", tag = "result";
};
template <>
struct Schema<PrepareReply::Prepared> {
  static constexpr std::string_view camel = "Prepared", wire = "prepared";
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<PrepareReply::Refused> {
  static constexpr std::string_view camel = "Refused", wire = "refused";
  static constexpr std::tuple fields{field<&PrepareReply::Refused::reason, Text>("reason")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::agent::cluster {

namespace json = protocol::json;
using AssignmentRecord = protocol::json::codec::Record<RankAssignment>;
using ReplyUnion = protocol::json::codec::Union<PrepareReply>;

json::Value to_json(const RankAssignment& a) { return AssignmentRecord::write(a); }
json::Value to_json(const PrepareReply& r) { return ReplyUnion::write(r); }

// The kind is tested first so that an array or a string is refused under this description instead
// of reaching the record reader.
json::Read<RankAssignment> read_rank_assignment(const json::Value& v) {
  if (v.type() != json::Type::Object) return json::refuse(json::invalid_type(v, "struct RankAssignment"));
  return AssignmentRecord::read(v);
}

json::Read<PrepareReply> read_prepare_reply(const json::Value& v) {
  if (v.type() != json::Type::Object) return json::refuse(json::invalid_type(v, "internally tagged enum PrepareReply"));
  return ReplyUnion::read(v);
}

std::string debug(const RankAssignment& a) { return AssignmentRecord::debug(a); }
std::string debug(const PrepareReply& r) { return ReplyUnion::debug(r); }

namespace {

using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;


// The classes a rendezvous can run over; the same ones a preferred address
// is chosen from.
bool carries_cluster(LinkClass c) {
  return c == LinkClass::Roce || c == LinkClass::InfiniBand || c == LinkClass::Ethernet || c == LinkClass::Unverified;
}

bool shares_subnet_with(const NodeAddress& candidate, const NodeDescriptor& other) {
  // Under the candidate's prefix: the other node's own prefix may be wrong
  // or unknown, and it is the head's network that every rank must reach.
  return std::ranges::any_of(other.addresses, [&](const NodeAddress& a) {
    // Only addresses of a class that can carry the cluster count as a match; sharing a network
    // over some other kind of link does not qualify the candidate.
    return carries_cluster(a.link_class) && rendezvous::shares_network(candidate.addr, candidate.prefix_len, a.addr);
  });
}

// Picks the head's address that the ranks will dial. Candidates are compared by link class first
// and speed second, with an unknown speed counting as 0: within one class, 1000 beats unknown, but
// no speed makes up for a lower class. The result points into the head's descriptor or is null, so
// it must not outlive that descriptor.
const NodeAddress* rendezvous_address(const NodeDescriptor& head, std::span<const NodeDescriptor* const> nodes) {
  const bool alone = std::ranges::all_of(nodes, [&](const NodeDescriptor* n) { return n->id == head.id; });
  const NodeAddress* best = nullptr;
  auto key = [](const NodeAddress& a) { return std::pair(fabric::link_rank(a.link_class), a.speed_mbps.value_or(0)); };
  for (const NodeAddress& a : head.addresses) {
    // A prefix of 0 names no particular network, so such an address is passed over here even when
    // the head is alone.
    if (!carries_cluster(a.link_class) || a.prefix_len == 0) continue;
    if (!alone) {
      // Prefixes are compared only when there are other nodes, so a length beyond IPv4's 32 rules
      // an address out here but not for a head on its own.
      if (a.prefix_len > 32) continue;
      const bool shared = std::ranges::all_of(
          nodes, [&](const NodeDescriptor* n) { return n->id == head.id || shares_subnet_with(a, *n); });
      if (!shared) continue;
    }
    // `>=`: of equal candidates the later one wins.
    if (best == nullptr || key(a) >= key(*best)) best = &a;
  }
  // With no candidate left, for instance when no head address shares a network with all the
  // others, the head's preferred address is used; only if that is null too does the plan fail.
  return best ? best : head.preferred_address();
}

}  // namespace

std::string RefusalReason::message() const {
  return std::visit(
      Overloaded{
          [](const RecipeMismatch& r) {
            return fmt::format(
                "recipe {} differs between nodes: head has {}, this node has {}. Update both to the same nimbrelctl "
                "before launching.",
                r.recipe, r.head_hash, r.local_hash);
          },
          [](const AlreadyReserved& r) {
            return fmt::format(
                "this node is already reserved for a launch of {}; that reservation lapses in {}s, unless that "
                "launch starts or releases it sooner: start another launch after that",
                r.recipe, r.seconds_left);
          },
          [](const Other& r) { return r.text; },
          [](const RuntimeUnavailable&) { return std::string("the container runtime is not answering on this node"); },
          [](const CannotRunModels& r) { return fmt::format("this node cannot run models: {}", r.reason); },
      },
      reason);
}

// The peer receives only the finished sentence; the kind of refusal and its separate values stay
// on this node.
PrepareReply RefusalReason::reply() const { return PrepareReply{PrepareReply::Refused{message()}}; }

std::string PlanError::message() const {
  return std::visit(
      Overloaded{
          [](const WrongNodeCount& e) {
            return fmt::format("{} needs exactly {} nodes, {} selected", e.recipe, e.expected, e.selected);
          },
          [](const CannotLaunch& e) { return fmt::format("{} cannot run a model: {}", e.node, e.reason); },
          [](const NodeNotPaired& e) {
            return fmt::format("{} is not paired; pair it before launching on it", e.node);
          },
          [](const NoClusterLink& e) { return fmt::format("{} has no usable network link for a cluster", e.node); },
          [](const HeadNotSelected&) { return std::string("the head must be one of the selected nodes"); },
          [](const DuplicateNode&) { return std::string("a node cannot take two ranks in one launch"); },
      },
      error);
}

// Checks come before any choice, and the first failure is returned, so the order of the nodes
// decides which one an error names. The pointers must not be null. The plan copies what it takes
// from the descriptors, which may go away afterwards.
std::expected<ClusterPlan, PlanError> plan(std::string_view recipe, std::string_view recipe_hash,
                                           std::uint32_t expected_nodes, std::span<const NodeDescriptor* const> nodes,
                                           const protocol::NodeId& head, const protocol::SettingsMap& settings,
                                           std::string epoch) {
  auto refuse = [](auto e) { return std::unexpected(PlanError{std::move(e)}); };
  if (nodes.size() != expected_nodes)
    return refuse(PlanError::WrongNodeCount{std::string(recipe), nodes.size(), expected_nodes});

  std::set<protocol::NodeId> seen;
  for (const NodeDescriptor* n : nodes) {
    // Duplicates are caught here because the count above cannot see them: the same node sent twice
    // passes as two. Unique ids also make the later sort give one definite order.
    if (!seen.insert(n->id).second) return refuse(PlanError::DuplicateNode{});
    // The local node needs no pairing with itself.
    if (n->pairing != protocol::PairingState::Paired && !n->is_local)
      return refuse(PlanError::NodeNotPaired{n->name.str()});
    if (!n->launchability.can_launch) return refuse(PlanError::CannotLaunch{n->name.str(), n->launchability.reason});
  }

  auto head_at = std::ranges::find_if(nodes, [&](const NodeDescriptor* n) { return n->id == head; });
  if (head_at == nodes.end()) return refuse(PlanError::HeadNotSelected{});
  const NodeDescriptor& head_node = **head_at;

  const NodeAddress* master = rendezvous_address(head_node, nodes);
  if (master == nullptr) return refuse(PlanError::NoClusterLink{head_node.name.str()});

  // The cluster is rated by its weakest member, because one slow node holds back the collective
  // steps. Nodes without a preferred address are left out of the rating.
  std::optional<LinkClass> link;
  for (const NodeDescriptor* n : nodes) {
    const NodeAddress* preferred = n->preferred_address();
    // `<`: of equally bad links the earlier node's class stays.
    if (preferred && (!link || fabric::link_rank(preferred->link_class) < fabric::link_rank(*link)))
      link = preferred->link_class;
  }

  // The head rank 0 and the rest by id, whatever order the website sent,
  // so that every node of a cluster is told the same ranks by any head.
  std::vector<const NodeDescriptor*> order{&head_node};
  for (const NodeDescriptor* n : nodes)
    if (n->id != head) order.push_back(n);
  // Sorting starts after the first element to keep the head at rank 0. With head C and nodes sent
  // as B, C, A, the ranks are C 0, A 1, B 2.
  std::sort(order.begin() + 1, order.end(),
            [](const NodeDescriptor* a, const NodeDescriptor* b) { return a->id < b->id; });

  // Clamps instead of wrapping: 70000 would become 65535, where a plain cast to 16 bits would give
  // 4464.
  auto saturated = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); };
  ClusterPlan out;
  out.epoch = std::move(epoch);
  out.recipe = std::string(recipe);
  out.ranks.reserve(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    out.ranks.push_back(RankAssignment{
        .node = order[r]->id,
        .rank = saturated(r),
        .world_size = saturated(nodes.size()),
        .master_addr = master->addr,
        .master_port = kMasterPort,
        .recipe = std::string(recipe),
        .recipe_hash = std::string(recipe_hash),
        .settings = settings,
    });
  }
  // When no node had a preferred address the class is reported as unverified, which brings no
  // warning; only Ethernet does.
  out.link = link.value_or(LinkClass::Unverified);
  if (out.link == LinkClass::Ethernet) {
    out.link_warning = fmt::format(
        "this cluster would run over {}, not RDMA. EP=2 decode is all-reduce bound, so expect several times lower "
        "throughput than the published numbers.",
        "Ethernet");
  }
  return out;
}

// Makes a fresh random identifier of 16 bytes, written as 32 lowercase hex digits. If the random
// source fails, the error is returned and no partly filled value gets out.
Result<std::string> new_epoch() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = secret_io::fill_random(bytes); !filled)
    return fail(std::move(filled.error()).context("the OS must supply entropy"));
  std::string out;
  out.reserve(2 * bytes.size());
  // The padding to two digits keeps the length fixed: a byte of 10 is written as "0a", not "a".
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace nimbrel::agent::cluster
