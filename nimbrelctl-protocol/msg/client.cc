/*
 * Describes, at compile time, how each browser request is laid out in JSON, and reads such
 * requests through the generic union codec. Each Schema specialization gives a kind its names and
 * a tuple of fields, where a field ties a struct member to a value codec and a JSON key. The
 * codec's Union picks a kind by its tag and works from that kind's table. Kinds with the same
 * members share one templated tuple. The specializations have to stand before the Union is used,
 * or the compiler would look to the unspecialized Schema.
 */
#include "nimbrelctl-protocol/msg/client.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

using C = ClientMsg;
constexpr Presence kDefaulted = Presence::Defaulted;

// The union itself has no field table, just the name of the message type and the JSON member,
// "type", that selects the kind.
template <>
struct Schema<C> {
  static constexpr std::string_view name = "ClientMsg", tag = "type";
};

namespace {

// The shapes several kinds share. `on` absent or null means this machine;
// the website's preview and launch may leave `settings` out (no overrides),
// whereas the cluster requests must name it.
template <class V>
constexpr auto on_field = field<&V::on, Opt<NodeIdC>, kDefaulted>("on");
// No presence is passed here, unlike in on_field, so a request without a recipe is refused.
template <class V>
constexpr auto recipe_field = field<&V::recipe, RecipeIdC>("recipe");

// The shared tuples find members by name through &V::..., so a kind can use one only if its struct
// has all the members listed; a mismatch fails to compile.
template <class V>
constexpr auto id_only = std::tuple{id_field<V>};
template <class V>
constexpr auto id_on = std::tuple{id_field<V>, on_field<V>};
template <class V>
constexpr auto id_recipe_on = std::tuple{id_field<V>, recipe_field<V>, on_field<V>};
// Shared by Preview and Launch, so a launch accepts just what its preview accepts. Leaving out
// settings gives the empty map.
template <class V>
constexpr auto id_recipe_settings_on =
    std::tuple{id_field<V>, recipe_field<V>, field<&V::settings, SettingsMapC, kDefaulted>("settings"),
               on_field<V>};
template <class V>
constexpr auto id_node = std::tuple{id_field<V>, field<&V::node, NodeIdC>("node")};
// Here settings has no default, so a caller without overrides must still send an empty map. There
// is also no `on`: the machines are given by nodes and head.
template <class V>
constexpr auto cluster_plan =
    std::tuple{id_field<V>, recipe_field<V>, field<&V::nodes, List<NodeIdC>>("nodes"),
               field<&V::head, NodeIdC>("head"), field<&V::settings, SettingsMapC>("settings")};
// The epoch is read as plain text; nothing here checks that it belongs to a prepared cluster.
template <class V>
constexpr auto id_epoch = std::tuple{id_field<V>, field<&V::epoch, Text>("epoch")};

}  // namespace

// The one kind without an id field, as it opens the session. `camel` repeats the struct's name,
// while `wire` is the text expected in the tag. Both fields must be sent, whatever defaults the
// struct has.
template <>
struct Schema<C::Hello> {
  static constexpr std::string_view camel = "Hello", wire = "hello";
  static constexpr std::tuple fields{field<&C::Hello::protocol_version, U32>("protocol_version"),
                                     field<&C::Hello::token, Text>("token")};
};
template <>
struct Schema<C::ListRecipes> {
  static constexpr std::string_view camel = "ListRecipes", wire = "list_recipes";
  static constexpr auto fields = id_on<C::ListRecipes>;
};
template <>
struct Schema<C::Preview> {
  static constexpr std::string_view camel = "Preview", wire = "preview";
  static constexpr auto fields = id_recipe_settings_on<C::Preview>;
};
template <>
struct Schema<C::Launch> {
  static constexpr std::string_view camel = "Launch", wire = "launch";
  static constexpr auto fields = id_recipe_settings_on<C::Launch>;
};
template <>
struct Schema<C::Stop> {
  static constexpr std::string_view camel = "Stop", wire = "stop";
  static constexpr auto fields = id_recipe_on<C::Stop>;
};
// Takes no `on`, so unlike ListRecipes it cannot be directed at another machine.
template <>
struct Schema<C::ListNodes> {
  static constexpr std::string_view camel = "ListNodes", wire = "list_nodes";
  static constexpr auto fields = id_only<C::ListNodes>;
};
// The struct's initial false does not make vitals optional: no presence is given, so the request
// must carry it.
template <>
struct Schema<C::WatchFleet> {
  static constexpr std::string_view camel = "WatchFleet", wire = "watch_fleet";
  static constexpr std::tuple fields{id_field<C::WatchFleet>, field<&C::WatchFleet::vitals, Bool>("vitals")};
};
template <>
struct Schema<C::PairPeer> {
  static constexpr std::string_view camel = "PairPeer", wire = "pair_peer";
  static constexpr std::tuple fields{id_field<C::PairPeer>, field<&C::PairPeer::node, NodeIdC>("node"),
                                     field<&C::PairPeer::code, Text>("code")};
};
// The target stays one piece of text, with host and port not yet separated, whereas PairPeer reads
// a node id.
template <>
struct Schema<C::PairPeerAt> {
  static constexpr std::string_view camel = "PairPeerAt", wire = "pair_peer_at";
  static constexpr std::tuple fields{id_field<C::PairPeerAt>, field<&C::PairPeerAt::target, Text>("target"),
                                     field<&C::PairPeerAt::code, Text>("code")};
};
// A request that leaves out allow_control gets false, so control is granted only when asked for by
// name.
template <>
struct Schema<C::MintJoinCode> {
  static constexpr std::string_view camel = "MintJoinCode", wire = "mint_join_code";
  static constexpr std::tuple fields{id_field<C::MintJoinCode>,
                                     field<&C::MintJoinCode::allow_control, Bool, kDefaulted>("allow_control")};
};
// Follows the same rule as MintJoinCode: leaving out allow_control means false.
template <>
struct Schema<C::ConfirmPairing> {
  using V = C::ConfirmPairing;
  static constexpr std::string_view camel = "ConfirmPairing", wire = "confirm_pairing";
  static constexpr std::tuple fields{id_field<V>, field<&V::node, NodeIdC>("node"),
                                     field<&V::allow_control, Bool, kDefaulted>("allow_control")};
};
template <>
struct Schema<C::RejectPairing> {
  static constexpr std::string_view camel = "RejectPairing", wire = "reject_pairing";
  static constexpr auto fields = id_node<C::RejectPairing>;
};
// Carries no code, just the request's id, so the message cannot single out one code among several.
template <>
struct Schema<C::RevokeJoinCode> {
  static constexpr std::string_view camel = "RevokeJoinCode", wire = "revoke_join_code";
  static constexpr auto fields = id_only<C::RevokeJoinCode>;
};
template <>
struct Schema<C::UnpairPeer> {
  static constexpr std::string_view camel = "UnpairPeer", wire = "unpair_peer";
  static constexpr auto fields = id_node<C::UnpairPeer>;
};
template <>
struct Schema<C::PreviewCluster> {
  static constexpr std::string_view camel = "PreviewCluster", wire = "preview_cluster";
  static constexpr auto fields = cluster_plan<C::PreviewCluster>;
};
// Uses the same table as PreviewCluster, so the plan that was previewed can be sent again with
// just the tag and id changed.
template <>
struct Schema<C::PrepareCluster> {
  static constexpr std::string_view camel = "PrepareCluster", wire = "prepare_cluster";
  static constexpr auto fields = cluster_plan<C::PrepareCluster>;
};
// Commit and abort name the epoch alone; recipe, nodes and settings are not repeated from the
// prepare request.
template <>
struct Schema<C::CommitCluster> {
  static constexpr std::string_view camel = "CommitCluster", wire = "commit_cluster";
  static constexpr auto fields = id_epoch<C::CommitCluster>;
};
template <>
struct Schema<C::AbortCluster> {
  static constexpr std::string_view camel = "AbortCluster", wire = "abort_cluster";
  static constexpr auto fields = id_epoch<C::AbortCluster>;
};
// Unlike commit and abort, this names no epoch.
template <>
struct Schema<C::StopCluster> {
  static constexpr std::string_view camel = "StopCluster", wire = "stop_cluster";
  static constexpr auto fields = id_only<C::StopCluster>;
};
template <>
struct Schema<C::LaunchStats> {
  static constexpr std::string_view camel = "LaunchStats", wire = "launch_stats";
  static constexpr auto fields = id_recipe_on<C::LaunchStats>;
};
// lines has to be present even when the sender wants the default amount; that is asked for with 0,
// not by omission.
template <>
struct Schema<C::LaunchLogs> {
  using V = C::LaunchLogs;
  static constexpr std::string_view camel = "LaunchLogs", wire = "launch_logs";
  static constexpr std::tuple fields{id_field<V>, recipe_field<V>, field<&V::lines, U32>("lines"), on_field<V>};
};
template <>
struct Schema<C::Status> {
  static constexpr std::string_view camel = "Status", wire = "status";
  static constexpr auto fields = id_on<C::Status>;
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

using ClientUnion = json::codec::Union<ClientMsg>;

// Takes raw text, so malformed JSON and a wrong message shape both come back through the same Read
// result.
json::Read<ClientMsg> read_client_msg(std::string_view text) { return ClientUnion::read_text(text); }

// The wire names stand in the order of ClientMsg::Variant, so the position found is also the
// variant index: "stop" gives 4, after hello, list_recipes, preview and launch. "Stop" matches
// nothing and is refused.
json::Read<std::size_t> read_client_msg_type(std::string_view name) {
  const auto& names = ClientUnion::wire;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // The error receives the whole list so that it can name the accepted kinds.
  return json::refuse(json::unknown_variant(name, names));
}

}  // namespace nimbrel::protocol::msg
