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
  };
  struct Ready {
    std::uint32_t protocol_version = 0;
    std::vector<SettingSpec> schema;
    std::vector<RecipeInfo> recipes;
    bool can_launch = false;
    std::optional<std::string> can_launch_reason;  // null when it can launch
  };
  struct Recipes {
    std::uint32_t id = 0;
    std::vector<RecipeInfo> recipes;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Preview {
    std::uint32_t id = 0;
    std::string command;
    std::vector<std::string> unapplied;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Started {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::string container;
    std::optional<std::string> endpoint;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Status {
    std::uint32_t id = 0;
    std::vector<RunningLaunch> running;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Stopped {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Nodes {
    std::uint32_t id = 0;
    std::vector<NodeDescriptor> nodes;
  };
  struct FleetEvent {
    msg::FleetEvent event;
  };
  struct PairAtResult {
    std::uint32_t id = 0;
    std::optional<NodeId> node;  // null, with empty name and address, when the exchange failed
    std::string name;
    std::string address;
    bool exchanged = false;
    std::optional<std::string> verification;
    std::string detail;
  };
  struct PairResult {
    std::uint32_t id = 0;
    NodeId node;
    bool exchanged = false;
    std::optional<std::string> verification;
    std::string detail;
  };
  struct PairDecision {
    std::uint32_t id = 0;
    NodeId node;
    bool trusted = false;
    std::string detail;
  };
  // After a revocation: no code, no addresses, 0 seconds.
  struct JoinInvitation {
    std::uint32_t id = 0;
    std::optional<std::string> code;
    std::vector<std::string> addresses;
    std::uint64_t expires_in_s = 0;
  };
  struct ClusterPreview {
    std::uint32_t id = 0;
    std::vector<RankPreview> ranks;
    std::optional<std::string> link_warning;
  };
  struct ClusterPrepared {
    std::uint32_t id = 0;
    std::string epoch;
    std::vector<RankPrepare> ranks;
    bool may_commit = false;
  };
  struct ClusterStarted {
    std::uint32_t id = 0;
    std::string epoch;
    std::vector<RankStarted> ranks;
  };
  struct ClusterStopped {
    std::uint32_t id = 0;
    std::vector<RankStarted> ranks;
  };
  struct Stats {
    std::uint32_t id = 0;
    RecipeId recipe;
    LaunchReading stats;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  struct Logs {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::string container;
    std::vector<std::string> lines;
    bool running = false;
    std::optional<NodeId> on;
    std::optional<NodeId> via;
  };
  // `id` is null exactly when the failure belongs to no request: a refused
  // hello, a request before the greeting, a second hello, an unreadable frame.
  struct Error {
    std::optional<std::uint32_t> id;
    AgentError error;
  };

  using Variant = std::variant<Welcome, Ready, Recipes, Preview, Started, Status, Stopped, Nodes, FleetEvent, PairAtResult,
                               PairResult, PairDecision, JoinInvitation, ClusterPreview, ClusterPrepared,
                               ClusterStarted, ClusterStopped, Stats, Logs, Error>;
  Variant value;
};

// The greeting: this agent's protocol range and version.
ServerMsg welcome();

// One object, "type" first; write_server_msg appends its compact text, the
// text of one WebSocket frame.
json::Value to_json(const ServerMsg& m);
void write_server_msg(std::string& out, const ServerMsg& m);
std::string write_server_msg(const ServerMsg& m);

}  // namespace nimbrel::protocol::msg
