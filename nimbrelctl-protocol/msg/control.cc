/*
 * Maps the requests and replies exchanged between agents to and from JSON, using one field table
 * per kind. Two unions are built from these tables, one for ControlReq and one for ControlRep, and
 * the functions at the end pass straight to them. Writing goes from struct to Value tree to
 * compact text. Reading starts from a Value that is already parsed, because these messages sit
 * inside a peer frame. A field added to a struct needs an entry in its table, or it is neither
 * sent nor read.
 */
#include "nimbrelctl-protocol/msg/control.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

using Q = ControlReq;
using P = ControlRep;

// Requests and replies use the same tag member, and names such as "status", "stats" and "logs"
// occur in both unions. The JSON alone therefore does not always tell a request from a reply; the
// caller must choose the matching reader.
template <>
struct Schema<Q> {
  static constexpr std::string_view name = "ControlReq", tag = "type";
};
template <>
struct Schema<P> {
  static constexpr std::string_view name = "ControlRep", tag = "type";
};

namespace {

// Preview and Launch carry the same fields; an absent `settings` is the
// empty map, but a null one is refused.
template <class V>
constexpr auto recipe_and_settings = std::tuple{field<&V::recipe, RecipeIdC>("recipe"),
                                                field<&V::settings, SettingsMapC, Presence::Defaulted>("settings")};
// Serves requests and replies alike, since it needs nothing from V but a recipe member.
template <class V>
constexpr auto recipe_only = std::tuple{field<&V::recipe, RecipeIdC>("recipe")};

}  // namespace

// With an empty table, the tag is all this request carries.
template <>
struct Schema<Q::ListRecipes> {
  static constexpr std::string_view camel = "ListRecipes", wire = "list_recipes";
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<Q::Preview> {
  static constexpr std::string_view camel = "Preview", wire = "preview";
  static constexpr auto fields = recipe_and_settings<Q::Preview>;
};
// Sharing the table with Preview means both requests read and write recipe and settings by the
// same rules.
template <>
struct Schema<Q::Launch> {
  static constexpr std::string_view camel = "Launch", wire = "launch";
  static constexpr auto fields = recipe_and_settings<Q::Launch>;
};
// There is no `on` here, as there is in the browser's Stop: the request has already been directed
// to its machine.
template <>
struct Schema<Q::Stop> {
  static constexpr std::string_view camel = "Stop", wire = "stop";
  static constexpr auto fields = recipe_only<Q::Stop>;
};
template <>
struct Schema<Q::Status> {
  static constexpr std::string_view camel = "Status", wire = "status";
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<Q::Stats> {
  static constexpr std::string_view camel = "Stats", wire = "stats";
  static constexpr auto fields = recipe_only<Q::Stats>;
};
// lines has no default presence, so a sender must write it even when it is 0.
template <>
struct Schema<Q::Logs> {
  static constexpr std::string_view camel = "Logs", wire = "logs";
  static constexpr std::tuple fields{field<&Q::Logs::recipe, RecipeIdC>("recipe"),
                                     field<&Q::Logs::lines, U32>("lines")};
};

template <>
struct Schema<P::Recipes> {
  static constexpr std::string_view camel = "Recipes", wire = "recipes";
  static constexpr std::tuple fields{field<&P::Recipes::recipes, List<RecipeInfoC>>("recipes")};
};
// Both fields are required; when every setting was applied, unapplied is an empty list rather than
// a missing member.
template <>
struct Schema<P::Previewed> {
  using V = P::Previewed;
  static constexpr std::string_view camel = "Previewed", wire = "previewed";
  static constexpr std::tuple fields{field<&V::command, Text>("command"),
                                     field<&V::unapplied, List<Text>>("unapplied")};
};
// Only endpoint may be missing. Being held as an optional, a missing endpoint stays distinct from
// an empty text.
template <>
struct Schema<P::Started> {
  using V = P::Started;
  static constexpr std::string_view camel = "Started", wire = "started";
  static constexpr std::tuple fields{field<&V::recipe, RecipeIdC>("recipe"),
                                     field<&V::container, Text>("container"),
                                     field<&V::endpoint, Opt<Text>, Presence::Optional>("endpoint")};
};
// Names the recipe again, so the reply can be understood without looking up its request.
template <>
struct Schema<P::Stopped> {
  static constexpr std::string_view camel = "Stopped", wire = "stopped";
  static constexpr auto fields = recipe_only<P::Stopped>;
};
// Shares its wire name with the Status request, but that one has no fields while this one must
// have running, even if the list is empty.
template <>
struct Schema<P::Status> {
  static constexpr std::string_view camel = "Status", wire = "status";
  static constexpr std::tuple fields{field<&P::Status::running, List<RunningLaunchC>>("running")};
};
// The reading is nested as a value of its own under "stats", not spread among the reply's members.
template <>
struct Schema<P::Stats> {
  static constexpr std::string_view camel = "Stats", wire = "stats";
  static constexpr std::tuple fields{field<&P::Stats::recipe, RecipeIdC>("recipe"),
                                     field<&P::Stats::stats, LaunchReadingC>("stats")};
};
// In the reply lines is a list of texts, while the Logs request uses the same key for a count.
// Reading one as the other fails on that member.
template <>
struct Schema<P::Logs> {
  using V = P::Logs;
  static constexpr std::string_view camel = "Logs", wire = "logs";
  static constexpr std::tuple fields{field<&V::recipe, RecipeIdC>("recipe"), field<&V::container, Text>("container"),
                                     field<&V::lines, List<Text>>("lines"), field<&V::running, Bool>("running")};
};
// Stands last in the variant, at index 7, so it pairs with none of the seven requests at 0 to 6. A
// new request and its reply must go in at equal positions ahead of it to keep that pairing.
template <>
struct Schema<P::Refused> {
  static constexpr std::string_view camel = "Refused", wire = "refused";
  static constexpr std::tuple fields{field<&P::Refused::by, NodeIdC>("by"),
                                     field<&P::Refused::error, AgentErrorC>("error")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

using ReqUnion = json::codec::Union<ControlReq>;
using RepUnion = json::codec::Union<ControlRep>;

// Returns a Value rather than text, so the message can be placed as a member of a larger object
// before anything is written.
json::Value to_json(const ControlReq& req) { return ReqUnion::write(req); }
json::Value to_json(const ControlRep& rep) { return RepUnion::write(rep); }
// Builds the whole tree first and then appends it to out, leaving earlier contents in place.
void write_control_req(std::string& out, const ControlReq& req) { json::write_to(out, to_json(req)); }
void write_control_rep(std::string& out, const ControlRep& rep) { json::write_to(out, to_json(rep)); }
// A kind from the other union, such as "recipes" here, is refused as unknown.
json::Read<ControlReq> read_control_req(const json::Value& v) { return ReqUnion::read(v); }
json::Read<ControlRep> read_control_rep(const json::Value& v) { return RepUnion::read(v); }
// Produces the struct-like form for people, not JSON; the readers above do not accept it.
std::string debug(const ControlReq& req) { return ReqUnion::debug(req); }
std::string debug(const ControlRep& rep) { return RepUnion::debug(rep); }

}  // namespace nimbrel::protocol::msg
