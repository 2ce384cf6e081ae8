#include "nimbrelctl-protocol/fleet/vouch.h"

#include "nimbrelctl-protocol/record_json.h"

namespace nimbrel::protocol {
inline namespace fleet {

json::Value to_json(const VouchedPeer& p) {
  json::Value out = json::Value::object();
  out.add("node", to_json(p.node));
  out.add("name", to_json(p.name));
  out.add("can_launch", p.can_launch);
  out.add("accelerator", p.accelerator);
  out.add("os", p.os);
  out.add("addresses", record_json::list(p.addresses));
  out.add("link", to_json(p.link));
  out.add("reachable", p.reachable);
  out.add("vitals", p.vitals ? to_json(*p.vitals) : json::Value());
  out.add("vitals_age_s", p.vitals_age_s ? json::Value(*p.vitals_age_s) : json::Value());
  return out;
}

json::Read<VouchedPeer> read_vouched_peer(const json::Value& v) {
  using record_json::store;
  using P = json::Presence;
  using V = VouchedPeer;
  static const json::Field<V> fields[] = {
      {"node", P::Required, [](const json::Value& x, V& o) { return store(read_node_id(x), o.node); }},
      {"name", P::Required, [](const json::Value& x, V& o) { return store(read_display_name(x), o.name); }},
      {"can_launch", P::Required, [](const json::Value& x, V& o) { return store(json::read_bool(x), o.can_launch); }},
      {"accelerator", P::Required,
       [](const json::Value& x, V& o) { return store(json::read_string(x), o.accelerator); }},
      {"os", P::Required, [](const json::Value& x, V& o) { return store(json::read_string(x), o.os); }},
      {"addresses", P::Required,
       [](const json::Value& x, V& o) {
         return store(json::read_list<NodeAddress>(x, read_node_address), o.addresses);
       }},
      {"link", P::Required, [](const json::Value& x, V& o) { return store(read_link_class(x), o.link); }},
      {"reachable", P::Required, [](const json::Value& x, V& o) { return store(json::read_bool(x), o.reachable); }},
      {"vitals", P::Optional,
       [](const json::Value& x, V& o) { return store(json::read_optional<NodeVitals>(x, read_node_vitals), o.vitals); }},
      {"vitals_age_s", P::Optional,
       [](const json::Value& x, V& o) {
         return store(json::read_optional<std::uint64_t>(x, json::read_u64), o.vitals_age_s);
       }},
  };
  return json::read_record<V>(v, "VouchedPeer", fields);
}

std::string debug(const VouchedPeer& p) {
  return json::DebugStruct("VouchedPeer")
      .field("node", debug(p.node))
      .field("name", debug(p.name))
      .field("can_launch", record_json::debug_bool(p.can_launch))
      .field("accelerator", json::debug_string(p.accelerator))
      .field("os", json::debug_string(p.os))
      .field("addresses", record_json::debug_list(p.addresses, [](const NodeAddress& a) { return debug(a); }))
      .field("link", debug(p.link))
      .field("reachable", record_json::debug_bool(p.reachable))
      .field("vitals", json::debug_optional(p.vitals, [](const NodeVitals& x) { return debug(x); }))
      .field("vitals_age_s", json::debug_optional(p.vitals_age_s, [](std::uint64_t s) { return std::to_string(s); }))
      .finish();
}

}  // namespace fleet
}  // namespace nimbrel::protocol
