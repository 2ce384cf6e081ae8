#pragma once
// Everything the website sends the agent over the browser channel: one JSON
// text per WebSocket text frame, one request per frame. The agent only reads
// these. A request whose `on` names another machine is relayed there as a
// control request; absent (or null) means this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::msg {

struct ClientMsg {
  // Must be the session's first message.
  struct Hello {
    std::uint32_t protocol_version = 0;
    std::string token;  // the machine's browser token as pasted into the website
    bool operator==(const Hello&) const = default;
  };
  struct ListRecipes {
    std::uint32_t id = 0;
    std::optional<NodeId> on;
    bool operator==(const ListRecipes&) const = default;
  };
  struct Preview {
    std::uint32_t id = 0;
    RecipeId recipe;
    SettingsMap settings;  // keys are checked later, by the agent
    std::optional<NodeId> on;
    bool operator==(const Preview&) const = default;
  };
  struct Launch {
    std::uint32_t id = 0;
    RecipeId recipe;
    SettingsMap settings;
    std::optional<NodeId> on;
    bool operator==(const Launch&) const = default;
  };
  struct Stop {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::optional<NodeId> on;
    bool operator==(const Stop&) const = default;
  };
  struct ListNodes {
    std::uint32_t id = 0;
    bool operator==(const ListNodes&) const = default;
  };
  // Served like ListNodes; `vitals` does not change the answer.
  struct WatchFleet {
    std::uint32_t id = 0;
    bool vitals = false;
    bool operator==(const WatchFleet&) const = default;
  };
  struct PairPeer {
    std::uint32_t id = 0;
    NodeId node;
    std::string code;  // the eight digits shown on that machine; checked by the agent
    bool operator==(const PairPeer&) const = default;
  };
  struct PairPeerAt {
    std::uint32_t id = 0;
    std::string target;  // host or address, optional port
    std::string code;
    bool operator==(const PairPeerAt&) const = default;
  };
  struct MintJoinCode {
    std::uint32_t id = 0;
    bool allow_control = false;
    bool operator==(const MintJoinCode&) const = default;
  };
  struct ConfirmPairing {
    std::uint32_t id = 0;
    NodeId node;
    bool allow_control = false;
    bool operator==(const ConfirmPairing&) const = default;
  };
  struct RejectPairing {
    std::uint32_t id = 0;
    NodeId node;
    bool operator==(const RejectPairing&) const = default;
  };
  struct RevokeJoinCode {
    std::uint32_t id = 0;
    bool operator==(const RevokeJoinCode&) const = default;
  };
  struct UnpairPeer {
    std::uint32_t id = 0;
    NodeId node;
    bool operator==(const UnpairPeer&) const = default;
  };
  // `nodes` is kept as given (order, repeats, empty); whether `head` is among
  // them is the agent's check, not the reader's.
  struct PreviewCluster {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::vector<NodeId> nodes;
    NodeId head;
    SettingsMap settings;
    bool operator==(const PreviewCluster&) const = default;
  };
  struct PrepareCluster {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::vector<NodeId> nodes;
    NodeId head;
    SettingsMap settings;
    bool operator==(const PrepareCluster&) const = default;
  };
  struct CommitCluster {
    std::uint32_t id = 0;
    std::string epoch;
    bool operator==(const CommitCluster&) const = default;
  };
  struct AbortCluster {
    std::uint32_t id = 0;
    std::string epoch;
    bool operator==(const AbortCluster&) const = default;
  };
  struct StopCluster {
    std::uint32_t id = 0;
    bool operator==(const StopCluster&) const = default;
  };
  struct LaunchStats {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::optional<NodeId> on;
    bool operator==(const LaunchStats&) const = default;
  };
  // 0 asks for 200 lines; more than 500 gives 500 (the agent's rule).
  struct LaunchLogs {
    std::uint32_t id = 0;
    RecipeId recipe;
    std::uint32_t lines = 0;
    std::optional<NodeId> on;
    bool operator==(const LaunchLogs&) const = default;
  };
  struct Status {
    std::uint32_t id = 0;
    std::optional<NodeId> on;
    bool operator==(const Status&) const = default;
  };

  // Declaration order is the kind's index; it orders the names listed in
  // the unknown-kind error.
  using Variant = std::variant<Hello, ListRecipes, Preview, Launch, Stop, ListNodes, WatchFleet, PairPeer, PairPeerAt,
                               MintJoinCode, ConfirmPairing, RejectPairing, RevokeJoinCode, UnpairPeer, PreviewCluster,
                               PrepareCluster, CommitCluster, AbortCluster, StopCluster, LaunchStats, LaunchLogs,
                               Status>;
  Variant value;

  bool operator==(const ClientMsg&) const = default;
};

// Reads the whole text of one browser frame. The error's text() is what the
// website is told in the invalid_message detail.
json::Read<ClientMsg> read_client_msg(std::string_view text);

// The kind named `name` (exact, case-sensitive), as its index in
// ClientMsg::Variant; an unknown name gives the unknown-variant error.
json::Read<std::size_t> read_client_msg_type(std::string_view name);

}  // namespace nimbrel::protocol::msg
