/*
 * Maps the agent's error type to and from JSON. One table names the type and its tag key, a
 * further table for each alternative gives that alternative's code and members, and
 * Union<AgentError> combines them to write, read and render a value. The tables are compile-time
 * constants, so there is no state to share. They have to stay ahead of the functions at the end:
 * those instantiate the union, and a template must be specialized before the use that would
 * instantiate it.
 */
#include "nimbrelctl-protocol/msg/error.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

using E = AgentError;

template <>
struct Schema<E> {
  // The tag key holds the wire name of the alternative, so NotPaired becomes an object whose
  // "code" is "not_paired".
  static constexpr std::string_view name = "AgentError", tag = "code";
};
template <>
struct Schema<E::UnsupportedProtocol> {
  using V = E::UnsupportedProtocol;
  // `camel` is the spelling in debug text, `wire` the one in JSON. Changing `wire` breaks every
  // peer that matches on the old code, while the numeric index follows the variant's order in the
  // header and not the order of these tables.
  static constexpr std::string_view camel = "UnsupportedProtocol", wire = "unsupported_protocol";
  // The order counts as well as the names, because an array form is read by position: min, max,
  // requested.
  static constexpr std::tuple fields{field<&V::min, U32>("min"), field<&V::max, U32>("max"),
                                     field<&V::requested, U32>("requested")};
};
template <>
struct Schema<E::NotPaired> {
  static constexpr std::string_view camel = "NotPaired", wire = "not_paired";
  // No members: the code says everything, and the debug text is the bare name.
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<E::NotReady> {
  static constexpr std::string_view camel = "NotReady", wire = "not_ready";
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<E::InvalidMessage> {
  static constexpr std::string_view camel = "InvalidMessage", wire = "invalid_message";
  static constexpr std::tuple fields{field<&E::InvalidMessage::detail, Text>("detail")};
};
template <>
struct Schema<E::UnknownRecipe> {
  static constexpr std::string_view camel = "UnknownRecipe", wire = "unknown_recipe";
  // The id as the request named it: deliberately not checked.
  static constexpr std::tuple fields{field<&E::UnknownRecipe::recipe, Text>("recipe")};
};
template <>
struct Schema<E::NotLaunchable> {
  using V = E::NotLaunchable;
  static constexpr std::string_view camel = "NotLaunchable", wire = "not_launchable";
  // Here the id is a RecipeId and is read back through read_recipe_id, unlike the free text of
  // UnknownRecipe.
  static constexpr std::tuple fields{field<&V::recipe, RecipeIdC>("recipe"), field<&V::reason, Text>("reason")};
};
template <>
struct Schema<E::BadSettings> {
  static constexpr std::string_view camel = "BadSettings", wire = "bad_settings";
  // A list, so one refusal can report several bad settings together.
  static constexpr std::tuple fields{field<&E::BadSettings::errors, List<SettingErrorC>>("errors")};
};
template <>
struct Schema<E::AlreadyRunning> {
  // The table stays although no operation sends this code: dropping the alternative from the
  // variant would move DockerUnavailable from index 8 to 7, and every later code with it.
  static constexpr std::string_view camel = "AlreadyRunning", wire = "already_running";
  static constexpr std::tuple fields{field<&E::AlreadyRunning::recipe, RecipeIdC>("recipe")};
};
template <>
struct Schema<E::DockerUnavailable> {
  static constexpr std::string_view camel = "DockerUnavailable", wire = "docker_unavailable";
  static constexpr std::tuple fields{field<&E::DockerUnavailable::detail, Text>("detail")};
};
template <>
struct Schema<E::LaunchFailed> {
  static constexpr std::string_view camel = "LaunchFailed", wire = "launch_failed";
  static constexpr std::tuple fields{field<&E::LaunchFailed::detail, Text>("detail")};
};
template <>
struct Schema<E::NotRoutable> {
  using V = E::NotRoutable;
  static constexpr std::string_view camel = "NotRoutable", wire = "not_routable";
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"), field<&V::reason, Text>("reason")};
};
template <>
struct Schema<E::RelayRefused> {
  using V = E::RelayRefused;
  static constexpr std::string_view camel = "RelayRefused", wire = "relay_refused";
  // `via` may also be missing from a short array form: it then reads as none
  // and the reading fails on `detail` instead.
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"),
                                     field<&V::via, Opt<NodeIdC>, Presence::Defaulted>("via"),
                                     field<&V::detail, Text>("detail")};
};
template <>
struct Schema<E::ControlRefused> {
  using V = E::ControlRefused;
  static constexpr std::string_view camel = "ControlRefused", wire = "control_refused";
  // Same members in the same order as NotRoutable, so only the code tells the two apart.
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"), field<&V::reason, Text>("reason")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

using AgentErrorUnion = json::codec::Union<AgentError>;

json::Value to_json(const AgentError& e) { return AgentErrorUnion::write(e); }
// Appends to `out` and keeps what is already there, so a caller can build a larger text around it.
void write_agent_error(std::string& out, const AgentError& e) { AgentErrorUnion::put(out, e); }
void write_json(std::string& out, const AgentError& e) { AgentErrorUnion::put(out, e); }
// AgentErrorC takes this function's address to read errors nested in other messages, so a change
// of signature has to fit that codec too.
json::Read<AgentError> read_agent_error(const json::Value& v) { return AgentErrorUnion::read(v); }
std::string debug(const AgentError& e) { return AgentErrorUnion::debug(e); }

}  // namespace nimbrel::protocol::msg
