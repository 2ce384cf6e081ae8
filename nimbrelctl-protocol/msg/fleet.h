#pragma once
// What an agent pushes to the website about its fleet (FleetEvent, inside a
// `fleet_event` message) and the per-rank rows of the multi-node answers.
// Only ever written.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::msg {

struct FleetEvent {
  // A machine appeared or its entry changed: its whole current descriptor.
  struct NodeChanged {
    NodeDescriptor node;
    bool operator==(const NodeChanged&) const = default;
  };
  struct NodeGone {
    NodeId node;
    bool operator==(const NodeGone&) const = default;
  };
  struct Vitals {
    NodeId node;
    NodeVitals vitals;
    bool operator==(const Vitals&) const = default;
  };
  struct AlertRaised {
    NodeId node;
    NodeAlert alert;
    bool operator==(const AlertRaised&) const = default;
  };
  // Part of the format; no task of the agent issues it.
  struct AlertCleared {
    NodeId node;
    AlertKind kind;
    bool operator==(const AlertCleared&) const = default;
  };

  using Variant = std::variant<NodeChanged, NodeGone, Vitals, AlertRaised, AlertCleared>;
  Variant value;
  bool operator==(const FleetEvent&) const = default;
};

// One rank of a previewed multi-node launch.
struct RankPreview {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;  // 0 is the head
  std::string master_addr;  // the plan's rendezvous address, the same for every rank
  std::string command;      // the rank's container command as one display line
  std::vector<std::string> unmapped;  // setting keys no engine flag renders
  bool operator==(const RankPreview&) const = default;
};

// One rank's answer to the prepare step.
struct RankPrepare {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;
  bool prepared = false;
  std::string reason;  // empty when prepared; never absent
  bool operator==(const RankPrepare&) const = default;
};

// One rank of a started or stopped cluster.
struct RankStarted {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;
  std::string container;
  std::optional<std::string> endpoint;  // rank 0 only: "http://{addr}:{port}"
  bool operator==(const RankStarted&) const = default;
};

// The event is tagged by "change"; the rows are objects of their fields in
// order. write_* append the compact text.
json::Value to_json(const FleetEvent& e);
json::Value to_json(const RankPreview& r);
json::Value to_json(const RankPrepare& r);
json::Value to_json(const RankStarted& r);
// A started rank read back from its own form, for the head's record of the
// cluster it runs.
json::Read<RankStarted> read_rank_started(const json::Value& v);
void write_fleet_event(std::string& out, const FleetEvent& e);
void write_rank_preview(std::string& out, const RankPreview& r);
void write_rank_prepare(std::string& out, const RankPrepare& r);
void write_rank_started(std::string& out, const RankStarted& r);
// The same writers, under the one name the codec tables find.
void write_json(std::string& out, const FleetEvent& e);
void write_json(std::string& out, const RankPreview& r);
void write_json(std::string& out, const RankPrepare& r);
void write_json(std::string& out, const RankStarted& r);

}  // namespace nimbrel::protocol::msg
