/*
 * Describes how fleet events and the per-rank rows of multi-node answers look in JSON. FleetEvent
 * is a choice of alternatives and goes through Union, which adds a tag, while the three row types
 * are plain records and go through Record without one. The rows begin with the same three fields,
 * taken from one shared template. The functions at the end only pick the codec for their type, and
 * RankStarted is the one type here that can also be read back.
 */
#include "nimbrelctl-protocol/msg/fleet.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

using F = FleetEvent;

template <>
struct Schema<F> {
  // The type itself has a tag but no fields, since the alternative decides which members follow: a
  // NodeGone carries "change" as "node_gone" beside its `node`.
  static constexpr std::string_view name = "FleetEvent", tag = "change";
};
// `node` is the whole descriptor here and a bare node id in the others.
template <>
struct Schema<F::NodeChanged> {
  static constexpr std::string_view camel = "NodeChanged", wire = "node_changed";
  // A consumer has to look at "change" before it interprets `node`, because the same key holds an
  // object here and an id elsewhere.
  static constexpr std::tuple fields{field<&F::NodeChanged::node, NodeDescriptorC>("node")};
};
template <>
struct Schema<F::NodeGone> {
  static constexpr std::string_view camel = "NodeGone", wire = "node_gone";
  static constexpr std::tuple fields{field<&F::NodeGone::node, NodeIdC>("node")};
};
template <>
struct Schema<F::Vitals> {
  static constexpr std::string_view camel = "Vitals", wire = "vitals";
  static constexpr std::tuple fields{field<&F::Vitals::node, NodeIdC>("node"),
                                     field<&F::Vitals::vitals, NodeVitalsC>("vitals")};
};
template <>
struct Schema<F::AlertRaised> {
  static constexpr std::string_view camel = "AlertRaised", wire = "alert_raised";
  // Raising sends the whole alert, whereas clearing sends just its kind.
  static constexpr std::tuple fields{field<&F::AlertRaised::node, NodeIdC>("node"),
                                     field<&F::AlertRaised::alert, NodeAlertC>("alert")};
};
template <>
struct Schema<F::AlertCleared> {
  static constexpr std::string_view camel = "AlertCleared", wire = "alert_cleared";
  // Node and kind together are all that says which alert ended, so two alerts of one kind on one
  // node cannot be cleared separately.
  static constexpr std::tuple fields{field<&F::AlertCleared::node, NodeIdC>("node"),
                                     field<&F::AlertCleared::kind, AlertKindC>("kind")};
};

namespace {

// The fields every rank row starts with. It is a template because member pointers belong to one
// row type and the rows share no base; V must have `node`, `name` and a 16-bit `rank`. An edit
// here changes all three rows at once.
template <class V>
constexpr auto rank_head = std::tuple{field<&V::node, NodeIdC>("node"), field<&V::name, DisplayNameC>("name"),
                                      field<&V::rank, U16>("rank")};

}  // namespace

template <>
struct Schema<RankPreview> {
  using V = RankPreview;
  static constexpr std::string_view name = "RankPreview";
  // Concatenation keeps the order, giving node, name, rank, master_addr, command, unmapped.
  static constexpr auto fields =
      std::tuple_cat(rank_head<V>, std::tuple{field<&V::master_addr, Text>("master_addr"),
                                              field<&V::command, Text>("command"),
                                              field<&V::unmapped, List<Text>>("unmapped")});
};
template <>
struct Schema<RankPrepare> {
  using V = RankPrepare;
  static constexpr std::string_view name = "RankPrepare";
  // `reason` is plain text rather than an optional, so a prepared rank still carries it, as an
  // empty string.
  static constexpr auto fields = std::tuple_cat(
      rank_head<V>, std::tuple{field<&V::prepared, Bool>("prepared"), field<&V::reason, Text>("reason")});
};
template <>
struct Schema<RankStarted> {
  using V = RankStarted;
  static constexpr std::string_view name = "RankStarted";
  // Presence matters here because this row is read back: an object without `endpoint`, as for rank
  // 1, reads as none. An array form still needs all five elements.
  static constexpr auto fields =
      std::tuple_cat(rank_head<V>, std::tuple{field<&V::container, Text>("container"),
                                              field<&V::endpoint, Opt<Text>, Presence::Optional>("endpoint")});
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

json::Value to_json(const FleetEvent& e) { return json::codec::Union<FleetEvent>::write(e); }
json::Value to_json(const RankPreview& r) { return json::codec::Record<RankPreview>::write(r); }
json::Value to_json(const RankPrepare& r) { return json::codec::Record<RankPrepare>::write(r); }
json::Value to_json(const RankStarted& r) { return json::codec::Record<RankStarted>::write(r); }
// Uses the same table as the writers, so a field added there is at once expected from rows that
// were written earlier, unless its presence lets it be missing.
json::Read<RankStarted> read_rank_started(const json::Value& v) { return json::codec::Record<RankStarted>::read(v); }
void write_fleet_event(std::string& out, const FleetEvent& e) { json::codec::Union<FleetEvent>::put(out, e); }
void write_rank_preview(std::string& out, const RankPreview& r) { json::codec::Record<RankPreview>::put(out, r); }
void write_rank_prepare(std::string& out, const RankPrepare& r) { json::codec::Record<RankPrepare>::put(out, r); }
void write_rank_started(std::string& out, const RankStarted& r) { json::codec::Record<RankStarted>::put(out, r); }
// The write_json overloads forward to the named writers, so both names give the same text.
void write_json(std::string& out, const FleetEvent& e) { write_fleet_event(out, e); }
void write_json(std::string& out, const RankPreview& r) { write_rank_preview(out, r); }
void write_json(std::string& out, const RankPrepare& r) { write_rank_prepare(out, r); }
void write_json(std::string& out, const RankStarted& r) { write_rank_started(out, r); }

}  // namespace nimbrel::protocol::msg
