/*
 * Defines the JSON form of every message the agent sends to the browser, and builds the greeting.
 * ServerMsg is a choice of alternatives tagged by "type", each with its own field table, and
 * Union<ServerMsg> picks the table from the alternative the message holds. Nested values such as
 * errors, recipes and rank rows go through Via codecs, which hand over to those types' own
 * functions, so their layout is not repeated here. The tables serve writing alone: some nested
 * codecs, such as the one for setting specs, are declared without a reader.
 */
#include "nimbrelctl-protocol/msg/server.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"
#include "nimbrelctl-protocol/version.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

using S = ServerMsg;

using FleetEventC = Via<FleetEvent>;
using RankPreviewC = Via<RankPreview>;
using RankPrepareC = Via<RankPrepare>;
using RankStartedC = Via<RankStarted>;

template <>
struct Schema<S> {
  // Nested choices use other keys, "change" for fleet events and "code" for errors, and sit in a
  // member of their own, so the tags do not collide.
  static constexpr std::string_view name = "ServerMsg", tag = "type";
};

namespace {

// Answers made on another machine say which one (`on`) and through whom
// (`via`); both null for an answer made here.
template <class V>
constexpr auto on_via = std::tuple{field<&V::on, Opt<NodeIdC>>("on"), field<&V::via, Opt<NodeIdC>>("via")};

}  // namespace

template <>
struct Schema<S::Welcome> {
  using V = S::Welcome;
  static constexpr std::string_view camel = "Welcome", wire = "welcome";
  // No request id: the greeting states the supported range, both ends included as separate
  // numbers, plus the agent's version text.
  static constexpr std::tuple fields{field<&V::protocol_min, U32>("protocol_min"),
                                     field<&V::protocol_max, U32>("protocol_max"),
                                     field<&V::agent_version, Text>("agent_version")};
};
template <>
struct Schema<S::Ready> {
  using V = S::Ready;
  static constexpr std::string_view camel = "Ready", wire = "ready";
  // Also without an id. `can_launch_reason` is nullable, so a client should decide on `can_launch`
  // and treat the reason as explanation.
  static constexpr std::tuple fields{field<&V::protocol_version, U32>("protocol_version"),
                                     field<&V::schema, List<SettingSpecC>>("schema"),
                                     field<&V::recipes, List<RecipeInfoC>>("recipes"),
                                     field<&V::can_launch, Bool>("can_launch"),
                                     field<&V::can_launch_reason, Opt<Text>>("can_launch_reason")};
};
template <>
struct Schema<S::Recipes> {
  using V = S::Recipes;
  static constexpr std::string_view camel = "Recipes", wire = "recipes";
  // The shared pair is joined on at the end, giving id, recipes, on, via. The other relayed
  // answers follow the same pattern, so `on` and `via` come last in each.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{id_field<V>, field<&V::recipes, List<RecipeInfoC>>("recipes")}, on_via<V>);
};
template <>
struct Schema<S::Preview> {
  using V = S::Preview;
  static constexpr std::string_view camel = "Preview", wire = "preview";
  // `unapplied` is a list of its own beside the command, so a client can show what was left out
  // without parsing the command text.
  static constexpr auto fields = std::tuple_cat(
      std::tuple{id_field<V>, field<&V::command, Text>("command"), field<&V::unapplied, List<Text>>("unapplied")},
      on_via<V>);
};
template <>
struct Schema<S::Started> {
  using V = S::Started;
  static constexpr std::string_view camel = "Started", wire = "started";
  // `endpoint` is null when there is no address to give, and the start is still reported with its
  // recipe and container.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{id_field<V>, field<&V::recipe, RecipeIdC>("recipe"),
                                field<&V::container, Text>("container"), field<&V::endpoint, Opt<Text>>("endpoint")},
                     on_via<V>);
};
template <>
struct Schema<S::Status> {
  using V = S::Status;
  static constexpr std::string_view camel = "Status", wire = "status";
  // An empty list is a normal answer that says nothing is running; a failure arrives as an Error
  // message instead.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{id_field<V>, field<&V::running, List<RunningLaunchC>>("running")}, on_via<V>);
};
template <>
struct Schema<S::Stopped> {
  using V = S::Stopped;
  static constexpr std::string_view camel = "Stopped", wire = "stopped";
  static constexpr auto fields = std::tuple_cat(std::tuple{id_field<V>, field<&V::recipe, RecipeIdC>("recipe")}, on_via<V>);
};
template <>
struct Schema<S::Nodes> {
  using V = S::Nodes;
  static constexpr std::string_view camel = "Nodes", wire = "nodes";
  // Has no `on` and `via`, unlike the recipe and status answers; each entry is a whole node
  // descriptor.
  static constexpr std::tuple fields{id_field<V>, field<&V::nodes, List<NodeDescriptorC>>("nodes")};
};
template <>
struct Schema<S::FleetEvent> {
  static constexpr std::string_view camel = "FleetEvent", wire = "fleet_event";
  // The alternative only wraps the event. S::FleetEvent is this wrapper, while FleetEventC encodes
  // the separate msg::FleetEvent, which brings its own "change" tag one level down.
  static constexpr std::tuple fields{field<&S::FleetEvent::event, FleetEventC>("event")};
};
template <>
struct Schema<S::PairAtResult> {
  using V = S::PairAtResult;
  static constexpr std::string_view camel = "PairAtResult", wire = "pair_at_result";
  // `node` is nullable here but not in PairResult, so this answer can be given with no node id at
  // hand; `name`, `address` and `detail` are plain text and stay present either way.
  static constexpr std::tuple fields{id_field<V>,
                                     field<&V::node, Opt<NodeIdC>>("node"),
                                     field<&V::name, Text>("name"),
                                     field<&V::address, Text>("address"),
                                     field<&V::exchanged, Bool>("exchanged"),
                                     field<&V::verification, Opt<Text>>("verification"),
                                     field<&V::detail, Text>("detail")};
};
template <>
struct Schema<S::PairResult> {
  using V = S::PairResult;
  static constexpr std::string_view camel = "PairResult", wire = "pair_result";
  // `exchanged` and `verification` are separate, and the latter may be null, so a client has to
  // check both and not infer one from the other.
  static constexpr std::tuple fields{id_field<V>, field<&V::node, NodeIdC>("node"),
                                     field<&V::exchanged, Bool>("exchanged"),
                                     field<&V::verification, Opt<Text>>("verification"),
                                     field<&V::detail, Text>("detail")};
};
template <>
struct Schema<S::PairDecision> {
  using V = S::PairDecision;
  static constexpr std::string_view camel = "PairDecision", wire = "pair_decision";
  // Reports a yes or no in `trusted`, with `detail` as plain text for either outcome.
  static constexpr std::tuple fields{id_field<V>, field<&V::node, NodeIdC>("node"), field<&V::trusted, Bool>("trusted"),
                                     field<&V::detail, Text>("detail")};
};
template <>
struct Schema<S::JoinInvitation> {
  using V = S::JoinInvitation;
  static constexpr std::string_view camel = "JoinInvitation", wire = "join_invitation";
  // `code` may be null while the address list is still sent. `expires_in_s` is 64 bits wide,
  // unlike the 32-bit ids, and a JavaScript number holds it exactly only up to 2^53.
  static constexpr std::tuple fields{id_field<V>, field<&V::code, Opt<Text>>("code"),
                                     field<&V::addresses, List<Text>>("addresses"),
                                     field<&V::expires_in_s, U64>("expires_in_s")};
};
template <>
struct Schema<S::ClusterPreview> {
  using V = S::ClusterPreview;
  static constexpr std::string_view camel = "ClusterPreview", wire = "cluster_preview";
  // Every row uses the RankPreview table from fleet.cc, so a new row field appears here without an
  // edit.
  static constexpr std::tuple fields{id_field<V>, field<&V::ranks, List<RankPreviewC>>("ranks"),
                                     field<&V::link_warning, Opt<Text>>("link_warning")};
};
template <>
struct Schema<S::ClusterPrepared> {
  using V = S::ClusterPrepared;
  static constexpr std::string_view camel = "ClusterPrepared", wire = "cluster_prepared";
  // The rows say which ranks are prepared and why others are not; `may_commit` gives the verdict
  // for the whole cluster as a value of its own.
  static constexpr std::tuple fields{id_field<V>, field<&V::epoch, Text>("epoch"),
                                     field<&V::ranks, List<RankPrepareC>>("ranks"),
                                     field<&V::may_commit, Bool>("may_commit")};
};
template <>
struct Schema<S::ClusterStarted> {
  using V = S::ClusterStarted;
  static constexpr std::string_view camel = "ClusterStarted", wire = "cluster_started";
  // `epoch` has the same text form as in ClusterPrepared. `warning` can accompany a started
  // cluster, so its presence does not mean that the start failed.
  static constexpr std::tuple fields{id_field<V>, field<&V::epoch, Text>("epoch"),
                                     field<&V::ranks, List<RankStartedC>>("ranks"),
                                     field<&V::warning, Opt<Text>>("warning")};
};
template <>
struct Schema<S::ClusterStopped> {
  using V = S::ClusterStopped;
  static constexpr std::string_view camel = "ClusterStopped", wire = "cluster_stopped";
  // Shares its row type with ClusterStarted, so a change to RankStarted alters both messages.
  static constexpr std::tuple fields{id_field<V>, field<&V::ranks, List<RankStartedC>>("ranks")};
};
template <>
struct Schema<S::Stats> {
  using V = S::Stats;
  static constexpr std::string_view camel = "Stats", wire = "stats";
  // The sample is nested under `stats` and not spread over the message, which keeps its eleven
  // optional values apart from the id and recipe.
  static constexpr auto fields = std::tuple_cat(
      std::tuple{id_field<V>, field<&V::recipe, RecipeIdC>("recipe"), field<&V::stats, LaunchReadingC>("stats")},
      on_via<V>);
};
template <>
struct Schema<S::Logs> {
  using V = S::Logs;
  static constexpr std::string_view camel = "Logs", wire = "logs";
  // `lines` is an array with one string per line, so the receiver need not split text; `running`
  // tells whether the logs belong to a container that is still up.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{id_field<V>, field<&V::recipe, RecipeIdC>("recipe"),
                                field<&V::container, Text>("container"), field<&V::lines, List<Text>>("lines"),
                                field<&V::running, Bool>("running")},
                     on_via<V>);
};
template <>
struct Schema<S::Error> {
  static constexpr std::string_view camel = "Error", wire = "error";
  // The shared id_field does not fit, because this id is optional: it is null when the error
  // cannot be tied to a request. A refusal of request 7 has id 7 and, under `error`, an object
  // such as one whose "code" is "not_ready".
  static constexpr std::tuple fields{field<&S::Error::id, Opt<U32>>("id"),
                                     field<&S::Error::error, AgentErrorC>("error")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

// Builds the greeting from the constants in version.h. The values are matched to the members by
// position, and the first two are both numbers, so swapping them would compile and announce a
// reversed range.
ServerMsg welcome() {
  return {ServerMsg::Welcome{kBrowserProtocolMin, kBrowserProtocolMax, std::string(kVersion)}};
}

json::Value to_json(const ServerMsg& m) { return json::codec::Union<ServerMsg>::write(m); }
// Appends to the caller's buffer, so one string can be reused or already hold other text.
void write_server_msg(std::string& out, const ServerMsg& m) { json::codec::Union<ServerMsg>::put(out, m); }

// Starts from an empty string, so the result is exactly one message.
std::string write_server_msg(const ServerMsg& m) {
  std::string out;
  // Two arguments select the appending overload above, so this is not a recursive call.
  write_server_msg(out, m);
  return out;
}

}  // namespace nimbrel::protocol::msg
