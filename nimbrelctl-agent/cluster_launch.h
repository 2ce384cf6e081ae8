#pragma once
// A launch across several machines, as the head plans it and as every rank's
// node takes part in it.
//
// The records that travel between the head and the other ranks' agents
// inside peer frames: what one rank is told to run (RankAssignment) and a
// rank's answer to a prepare (PrepareReply). Both are read from JSON objects
// only. The array form the peer frames themselves accept is refused here: an
// assignment's eight values by position would be one transposed port away
// from a wrong launch.
//
// The plan (cluster::plan) and the ceremony's epochs (cluster::new_epoch),
// and RankService: what the head's driver and the peer service ask of the
// node that runs a rank.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::agent::cluster {

// One rank of one launch.
struct RankAssignment {
  protocol::NodeId node;            // the node that runs this rank
  std::uint16_t rank = 0;           // 0 is the head
  std::uint16_t world_size = 0;
  std::string master_addr;          // the rendezvous host every rank dials
  std::uint16_t master_port = 0;
  std::string recipe;               // the recipe id, checked by the rank service
  std::string recipe_hash;          // the head's content hash of that recipe
  protocol::SettingsMap settings;   // the same for every rank; written in key order

  bool operator==(const RankAssignment&) const = default;
};

// A node's decision on a prepare, tagged by "result".
struct PrepareReply {
  struct Prepared {
    bool operator==(const Prepared&) const = default;
  };
  struct Refused {
    std::string reason;  // for people
    bool operator==(const Refused&) const = default;
  };

  using Variant = std::variant<Prepared, Refused>;
  Variant value;

  bool operator==(const PrepareReply&) const = default;
};

// Compact objects: the eight members in declaration order; "result" first.
protocol::json::Value to_json(const RankAssignment& a);
protocol::json::Value to_json(const PrepareReply& r);

// Nested readings from a parsed frame. Another kind of value than an object
// is refused against "struct RankAssignment" or "internally tagged enum
// PrepareReply"; members may come in any order, unknown ones are skipped,
// a repeated one is refused, and a missing one is named.
protocol::json::Read<RankAssignment> read_rank_assignment(const protocol::json::Value& v);
protocol::json::Read<PrepareReply> read_prepare_reply(const protocol::json::Value& v);

// `RankAssignment { node: NodeId([...]), rank: 1, ... }`, `Prepared`,
// `Refused { reason: "..." }`.
std::string debug(const RankAssignment& a);
std::string debug(const PrepareReply& r);

// Why a node refuses to prepare a rank. Only the text crosses the wire.
struct RefusalReason {
  struct RecipeMismatch {
    std::string recipe;
    std::string head_hash;
    std::string local_hash;
  };
  struct AlreadyReserved {
    std::string recipe;  // of the reservation held
    std::uint64_t seconds_left = 0;
  };
  struct Other {
    std::string text;
  };
  struct RuntimeUnavailable {};
  struct CannotRunModels {
    std::string reason;
  };
  std::variant<RecipeMismatch, AlreadyReserved, Other, RuntimeUnavailable, CannotRunModels> reason;

  std::string message() const;
  // The refusing reply that carries message().
  PrepareReply reply() const;
};

// ---------------------------------------------------------------- the plan

// One rank per selected node, made on the head. Never sent anywhere.
struct ClusterPlan {
  std::string epoch;  // the ceremony's, or "preview"
  std::string recipe;
  std::vector<RankAssignment> ranks;  // in rank order: ranks[r].rank == r
  std::optional<std::string> link_warning;
  // The worst class among the selected nodes' preferred addresses.
  protocol::LinkClass link = protocol::LinkClass::Unverified;
};

// Why no plan could be made; message() is what the website is shown.
struct PlanError {
  struct WrongNodeCount {
    std::string recipe;
    std::uint64_t selected = 0;
    std::uint32_t expected = 0;
  };
  struct CannotLaunch {
    std::string node;  // display name
    std::string reason;
  };
  struct NodeNotPaired {
    std::string node;
  };
  struct NoClusterLink {
    std::string node;
  };
  struct HeadNotSelected {};
  struct DuplicateNode {};
  std::variant<WrongNodeCount, CannotLaunch, NodeNotPaired, NoClusterLink, HeadNotSelected, DuplicateNode> error;

  std::string message() const;
};

// The rendezvous port of every plan; no setting moves it.
inline constexpr std::uint16_t kMasterPort = 29500;

// Checks the selection (node count, then each node in the given order:
// listed once, paired or local, able to launch; then the head), puts the
// head at rank 0 and the others in node id order, and picks the head's
// address that every other node shares a subnet with as the rendezvous.
// `nodes` are the fleet listing's entries for the selection, borrowed; the
// whole `settings` map goes into every assignment. No input or output.
std::expected<ClusterPlan, PlanError> plan(std::string_view recipe, std::string_view recipe_hash,
                                           std::uint32_t expected_nodes,
                                           std::span<const protocol::NodeDescriptor* const> nodes,
                                           const protocol::NodeId& head, const protocol::SettingsMap& settings,
                                           std::string epoch);

// A fresh ceremony epoch: 16 bytes of the operating system's entropy as 32
// lowercase hexadecimal characters. Fails, with "the OS must supply
// entropy", only when the entropy source does.
Result<std::string> new_epoch();

// ---------------------------------------------------------------- a node's ranks

// A rank's command as a person reads it, and the settings keys no engine
// flag carries.
struct RankPreview {
  std::string command;
  std::vector<std::string> unmapped;
  bool operator==(const RankPreview&) const = default;
};

// How many machines a recipe runs on; no maximum means any number.
struct NodeRange {
  std::uint32_t min_nodes = 1;
  std::optional<std::uint32_t> max_nodes;
  bool operator==(const NodeRange&) const = default;
};

// This node's part in the launches of any head: the head's driver calls it
// for its own rank, the peer service for the rank frames of another head.
// Every operation may be called from several threads at once. All of them
// but `release` block for as long as a child process, a TCP probe or reading
// recipes takes (seconds): never call them on an I/O thread.
class RankService {
 public:
  virtual ~RankService() = default;

  // The assignment rendered into its command, without reserving anything.
  virtual Result<RankPreview> preview(const RankAssignment& assignment) const = 0;
  // This node's content hash of a recipe it ships.
  virtual Result<std::string> recipe_hash(std::string_view recipe) const = 0;
  // The recipe's own serving port, when its defaults give a usable one.
  virtual Result<std::optional<std::uint16_t>> recipe_port(std::string_view recipe) const = 0;
  // How many machines the recipe asks for.
  virtual Result<NodeRange> recipe_nodes(std::string_view recipe) const = 0;
  // Reserves this node for the epoch, or says why not. Fails only when the
  // reservation cannot be looked at ("reservation lock poisoned").
  virtual Result<PrepareReply> prepare(std::string_view epoch, const RankAssignment& assignment) = 0;
  // Runs the epoch's reserved command; the container's name.
  virtual Result<std::string> start(std::string_view epoch) = 0;
  // Whether the named rank container runs. A name that is not a rank
  // container's reads as not running. An error when the container runtime
  // gave no definite answer (it failed, timed out or said something else):
  // that is no sign the rank stopped.
  virtual Result<bool> is_alive(std::string_view container) const = 0;
  // Removes the named rank container; one already gone counts as stopped.
  // A name that is not a rank container's is refused, and so is one whose
  // start is still under way here, which may yet create it.
  virtual Status stop(std::string_view container) const = 0;
  // Drops the epoch's reservation, if it is the one held. Never blocks on
  // anything but the reservation's lock.
  virtual Status release(std::string_view epoch) = 0;
};

}  // namespace nimbrel::agent::cluster
