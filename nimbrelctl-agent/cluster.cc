/*
 * Turns the two records of a multi-node launch into JSON values, reads them back, and gives their
 * debug text. The tables below describe each record once, and the record and union codecs built on
 * them do the writing, reading and debug printing, so the three cannot drift apart. The readers
 * add one step of their own: they check the kind of the value before handing it to the codec.
 * Nothing here keeps state between calls.
 */
#include "nimbrelctl-agent/cluster.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {

using agent::cluster::PrepareReply;
using agent::cluster::RankAssignment;

template <>
struct Schema<RankAssignment> {
  using V = RankAssignment;
  static constexpr std::string_view name = "RankAssignment";
  // Each entry ties a struct member to its codec and its key on the wire. Renaming a member is
  // harmless to peers, but changing a quoted key is not.
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"),
                                     field<&V::rank, U16>("rank"),
                                     field<&V::world_size, U16>("world_size"),
                                     field<&V::master_addr, Text>("master_addr"),
                                     field<&V::master_port, U16>("master_port"),
                                     field<&V::recipe, Text>("recipe"),
                                     field<&V::recipe_hash, Text>("recipe_hash"),
                                     field<&V::settings, SettingsMapC>("settings")};
};

template <>
struct Schema<PrepareReply> {
  static constexpr std::string_view name = "PrepareReply", tag = "result";
};
template <>
struct Schema<PrepareReply::Prepared> {
  static constexpr std::string_view camel = "Prepared", wire = "prepared";
  static constexpr std::tuple<> fields{};
};
template <>
struct Schema<PrepareReply::Refused> {
  // The tag value comes from the wire name, so a refusal reads
  // {"result":"refused","reason":"..."}, while a prepared answer carries the tag alone.
  static constexpr std::string_view camel = "Refused", wire = "refused";
  static constexpr std::tuple fields{field<&PrepareReply::Refused::reason, Text>("reason")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::agent::cluster {

namespace json = protocol::json;
using AssignmentRecord = protocol::json::codec::Record<RankAssignment>;
using ReplyUnion = protocol::json::codec::Union<PrepareReply>;

json::Value to_json(const RankAssignment& a) { return AssignmentRecord::write(a); }
json::Value to_json(const PrepareReply& r) { return ReplyUnion::write(r); }

json::Read<RankAssignment> read_rank_assignment(const json::Value& v) {
  if (v.type() != json::Type::Object) return json::refuse(json::invalid_type(v, "struct RankAssignment"));
  return AssignmentRecord::read(v);
}

json::Read<PrepareReply> read_prepare_reply(const json::Value& v) {
  if (v.type() != json::Type::Object) return json::refuse(json::invalid_type(v, "internally tagged enum PrepareReply"));
  return ReplyUnion::read(v);
}

std::string debug(const RankAssignment& a) { return AssignmentRecord::debug(a); }
std::string debug(const PrepareReply& r) { return ReplyUnion::debug(r); }

}  // namespace nimbrel::agent::cluster
