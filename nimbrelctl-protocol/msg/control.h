#pragma once
// What one agent asks another to do on its machine for the website, and the
// answer. They ride inside peer frames ("control", "control_to",
// "control_reply"); requests and replies pair by index, and `Refused` may
// answer any request.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/records.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::msg {

struct ControlReq {
  struct ListRecipes {
    bool operator==(const ListRecipes&) const = default;
  };
  struct Preview {
    RecipeId recipe;
    SettingsMap settings;  // the client's overrides; the target checks them
    bool operator==(const Preview&) const = default;
  };
  struct Launch {
    RecipeId recipe;
    SettingsMap settings;
    bool operator==(const Launch&) const = default;
  };
  struct Stop {
    RecipeId recipe;
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Stats {
    RecipeId recipe;
    bool operator==(const Stats&) const = default;
  };
  // The newest `lines` log lines; the answering agent reads 0 as 200 and
  // caps at 500.
  struct Logs {
    RecipeId recipe;
    std::uint32_t lines = 0;
    bool operator==(const Logs&) const = default;
  };

  using Variant = std::variant<ListRecipes, Preview, Launch, Stop, Status, Stats, Logs>;
  Variant value;

  bool operator==(const ControlReq&) const = default;
};

struct ControlRep {
  struct Recipes {
    std::vector<RecipeInfo> recipes;
    bool operator==(const Recipes&) const = default;
  };
  struct Previewed {
    std::string command;                 // one shell-quoted display line
    std::vector<std::string> unapplied;  // keys no engine flag renders
    bool operator==(const Previewed&) const = default;
  };
  struct Started {
    RecipeId recipe;
    std::string container;
    std::optional<std::string> endpoint;
    bool operator==(const Started&) const = default;
  };
  struct Stopped {
    RecipeId recipe;
    bool operator==(const Stopped&) const = default;
  };
  struct Status {
    std::vector<RunningLaunch> running;
    bool operator==(const Status&) const = default;
  };
  struct Stats {
    RecipeId recipe;
    LaunchReading stats;
    bool operator==(const Stats&) const = default;
  };
  struct Logs {
    RecipeId recipe;
    std::string container;
    std::vector<std::string> lines;
    bool running = false;
    bool operator==(const Logs&) const = default;
  };
  // `by` is the agent that refused: the target, or the forwarding machine
  // when it could not deliver the request.
  struct Refused {
    NodeId by;
    AgentError error;
    bool operator==(const Refused&) const = default;
  };

  using Variant = std::variant<Recipes, Previewed, Started, Stopped, Status, Stats, Logs, Refused>;
  Variant value;

  bool operator==(const ControlRep&) const = default;
};

// Objects tagged by "type"; write_* append their compact text.
json::Value to_json(const ControlReq& req);
json::Value to_json(const ControlRep& rep);
void write_control_req(std::string& out, const ControlReq& req);
void write_control_rep(std::string& out, const ControlRep& rep);

// Nested readings from the member `req` or `rep` of a parsed peer frame.
json::Read<ControlReq> read_control_req(const json::Value& v);
json::Read<ControlRep> read_control_rep(const json::Value& v);

// Preview { recipe: RecipeId("x"), settings: {} }, ListRecipes, ...
std::string debug(const ControlReq& req);
std::string debug(const ControlRep& rep);

}  // namespace nimbrel::protocol::msg
