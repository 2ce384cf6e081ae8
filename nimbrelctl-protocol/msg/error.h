#pragma once
// Why an agent did not carry out a request: the one error type of the
// browser channel and of control replies between agents. It is a code with
// members and deliberately no text of its own; the website words each code,
// and `detail` and `reason` are the only prose it carries.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::msg {

struct AgentError {
  // The hello named a browser protocol version this agent does not speak.
  struct UnsupportedProtocol {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::uint32_t requested = 0;
    bool operator==(const UnsupportedProtocol&) const = default;
  };
  // The hello's browser token is not this machine's.
  struct NotPaired {
    bool operator==(const NotPaired&) const = default;
  };
  // A request before the greeting, or one needing a service this agent lacks.
  struct NotReady {
    bool operator==(const NotReady&) const = default;
  };
  struct InvalidMessage {
    std::string detail;
    bool operator==(const InvalidMessage&) const = default;
  };
  // The recipe as the request named it, unchecked: it may not even be a
  // valid recipe id.
  struct UnknownRecipe {
    std::string recipe;
    bool operator==(const UnknownRecipe&) const = default;
  };
  struct NotLaunchable {
    RecipeId recipe;
    std::string reason;
    bool operator==(const NotLaunchable&) const = default;
  };
  struct BadSettings {
    std::vector<SettingError> errors;
    bool operator==(const BadSettings&) const = default;
  };
  // Sent by no operation today; keeps index 7 so the codes after it keep theirs.
  struct AlreadyRunning {
    RecipeId recipe;
    bool operator==(const AlreadyRunning&) const = default;
  };
  struct DockerUnavailable {
    std::string detail;
    bool operator==(const DockerUnavailable&) const = default;
  };
  struct LaunchFailed {
    std::string detail;
    bool operator==(const LaunchFailed&) const = default;
  };
  struct NotRoutable {
    NodeId node;
    std::string reason;
    bool operator==(const NotRoutable&) const = default;
  };
  // The route went through `via`, which vouches for `node`, and failed there.
  struct RelayRefused {
    NodeId node;
    std::optional<NodeId> via;
    std::string detail;
    bool operator==(const RelayRefused&) const = default;
  };
  struct ControlRefused {
    NodeId node;
    std::string reason;
    bool operator==(const ControlRefused&) const = default;
  };

  // Declaration order is the wire index.
  using Variant = std::variant<UnsupportedProtocol, NotPaired, NotReady, InvalidMessage, UnknownRecipe, NotLaunchable,
                               BadSettings, AlreadyRunning, DockerUnavailable, LaunchFailed, NotRoutable, RelayRefused,
                               ControlRefused>;
  Variant value;

  bool operator==(const AgentError&) const = default;
};

// The object tagged by "code"; write_agent_error appends its compact text.
json::Value to_json(const AgentError& e);
void write_agent_error(std::string& out, const AgentError& e);
void write_json(std::string& out, const AgentError& e);  // the same, for the codec tables
// A nested reading (the member `error` of a refused control reply): the code
// by name or by index.
json::Read<AgentError> read_agent_error(const json::Value& v);
// UnsupportedProtocol { min: 4, max: 4, requested: 3 }, NotPaired, ...
std::string debug(const AgentError& e);

}  // namespace nimbrel::protocol::msg
