#pragma once
// The records of a multi-node launch that travel between the head and the
// other ranks' agents inside peer frames: what one rank is told to run
// (RankAssignment) and a rank's answer to a prepare (PrepareReply).
//
// Both are read from JSON objects only. The array form the peer frames
// themselves accept is refused here: an assignment's eight values by
// position would be one transposed port away from a wrong launch.
#include <cstdint>
#include <string>
#include <variant>

#include "nimbrelctl-protocol/fleet.h"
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

}  // namespace nimbrel::agent::cluster
