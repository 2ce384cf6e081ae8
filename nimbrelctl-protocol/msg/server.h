#pragma once
// Everything the agent says to the website: the greeting, the answer to each
// request, and fleet changes pushed unasked. Written, never read back. Every
// answer to a request carries that request's `id`; `on` and `via` say which
// machine produced a relayed answer and which machine forwarded it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/fleet.h"
#include "nimbrelctl-protocol/msg/records.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::msg {

// The browser protocol versions this agent speaks.
inline constexpr std::uint32_t kBrowserProtocolMin = 4;
inline constexpr std::uint32_t kBrowserProtocolMax = 4;

struct ServerMsg {
  // Sent unasked, first, on every connection.
  struct Welcome {
    std::uint32_t protocol_min = kBrowserProtocolMin;
    std::uint32_t protocol_max = kBrowserProtocolMax;
    std::string agent_version;
    bool operator==(const Welcome&) const = default;
  };
  struct Ready {
    std::uint32_t protocol_version = 0;
    std::vector<SettingSpec> schema;
    std::vector<RecipeInfo> recipes;
    bool can_launch = false;
    std::optional<std::string> can_launch_reason;  // null when it can launch
    bool operator==(const Ready&) const = default;
  };
  struct Recipes {
    std::uint32_t id = 0;
    std::vector<RecipeInfo> recipes;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Recipes&) const = default;
  };
  struct Preview {
    std::uint32_t id = 0;
    std::string command;
    std::vector<std::string> unapplied;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Preview&) const = default;
  };
  struct Started {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::string container;
    std::optional<std::string> endpoint;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Started&) const = default;
  };
  struct Status {
    std::uint32_t id = 0;
    std::vector<RunningLaunch> running;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Status&) const = default;
  };
  struct Stopped {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Stopped&) const = default;
  };
  struct Nodes {
    std::uint32_t id = 0;
    std::vector<NodeDescriptor> nodes;
    bool operator==(const Nodes&) const = default;
  };
  struct FleetEvent {
    msg::FleetEvent event;
    bool operator==(const FleetEvent&) const = default;
  };
  struct PairAtResult {
    std::uint32_t id = 0;
    std::optional<NodeId> node;  // null, with empty name and address, when the exchange failed
    std::string name;
    std::string address;
    bool exchanged = false;
    std::optional<std::string> verification;
    std::string detail;
    bool operator==(const PairAtResult&) const = default;
  };
  struct PairResult {
    std::uint32_t id = 0;
    NodeId node;
    bool exchanged = false;
    std::optional<std::string> verification;
    std::string detail;
    bool operator==(const PairResult&) const = default;
  };
  struct PairDecision {
    std::uint32_t id = 0;
    NodeId node;
    bool trusted = false;
    std::string detail;
    bool operator==(const PairDecision&) const = default;
  };
  // After a revocation: no code, no addresses, 0 seconds.
  struct JoinInvitation {
    std::uint32_t id = 0;
    std::optional<std::string> code;
    std::vector<std::string> addresses;
    std::uint64_t expires_in_s = 0;
    bool operator==(const JoinInvitation&) const = default;
  };
  struct ClusterPreview {
    std::uint32_t id = 0;
    std::vector<RankPreview> ranks;
    std::optional<std::string> link_warning;
    bool operator==(const ClusterPreview&) const = default;
  };
  struct ClusterPrepared {
    std::uint32_t id = 0;
    std::string epoch;
    std::vector<RankPrepare> ranks;
    bool may_commit = false;
    bool operator==(const ClusterPrepared&) const = default;
  };
  struct ClusterStarted {
    std::uint32_t id = 0;
    std::string epoch;
    std::vector<RankStarted> ranks;
    // The cluster runs, but its agent could not record it: why, and what to
    // do. Null otherwise.
    std::optional<std::string> warning;
    bool operator==(const ClusterStarted&) const = default;
  };
  struct ClusterStopped {
    std::uint32_t id = 0;
    std::vector<RankStarted> ranks;
    bool operator==(const ClusterStopped&) const = default;
  };
  struct Stats {
    std::uint32_t id = 0;
    RecipeId recipe;
    LaunchReading stats;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Stats&) const = default;
  };
  struct Logs {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::string container;
    std::vector<std::string> lines;
    bool running = false;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
    bool operator==(const Logs&) const = default;
  };
  // `id` is null exactly when the failure belongs to no request: a refused
  // hello, a request before the greeting, a second hello, an unreadable frame.
  struct Error {
    std::optional<std::uint32_t> id;
    AgentError error;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Welcome, Ready, Recipes, Preview, Started, Status, Stopped, Nodes, FleetEvent, PairAtResult,
                               PairResult, PairDecision, JoinInvitation, ClusterPreview, ClusterPrepared,
                               ClusterStarted, ClusterStopped, Stats, Logs, Error>;
  Variant value;
  bool operator==(const ServerMsg&) const = default;
};

// The greeting: this agent's protocol range and version.
ServerMsg welcome();

// One object, "type" first; write_server_msg appends its compact text, the
// text of one WebSocket frame.
json::Value to_json(const ServerMsg& m);
void write_server_msg(std::string& out, const ServerMsg& m);
std::string write_server_msg(const ServerMsg& m);

}  // namespace nimbrel::protocol::msg
