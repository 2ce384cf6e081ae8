#include "nimbrelctl-protocol/fleet/node.h"

#include <array>
#include <cmath>

#include "nimbrelctl-protocol/record_json.h"

namespace nimbrel::protocol {
inline namespace fleet {
namespace {

// In declaration order of each enumeration.
constexpr std::array<std::string_view, 5> kPairingNames = {"discovered", "pairing", "paired", "unreachable",
                                                           "vouched"};
constexpr std::array<std::string_view, 7> kAlertNames = {"sm_clock_clamped", "thermal_throttle", "memory_pressure",
                                                         "disk_low",         "docker_unreachable", "peer_lost",
                                                         "restart_loop"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warning", "critical"};
constexpr std::array<std::string_view, 5> kPairingCamel = {"Discovered", "Pairing", "Paired", "Unreachable",
                                                           "Vouched"};
constexpr std::array<std::string_view, 7> kAlertCamel = {"SmClockClamped", "ThermalThrottle", "MemoryPressure",
                                                         "DiskLow",        "DockerUnreachable", "PeerLost",
                                                         "RestartLoop"};
constexpr std::array<std::string_view, 3> kSeverityCamel = {"Info", "Warning", "Critical"};

constexpr std::array<std::string_view, 2> kMetricCamel = {"Reading", "Unsupported"};
constexpr std::array<std::string_view, 2> kMetricNames = {"reading", "unsupported"};
constexpr json::UnionSpec kMetricSpec{"Metric", "state", kMetricCamel, kMetricNames};

using record_json::store;
using P = json::Presence;

json::Read<Metric> read_metric_variant(std::size_t index, const json::Body& body) {
  static const json::Field<Metric> reading[] = {
      {"value", P::Required, [](const json::Value& x, Metric& m) { return store(json::read_f64(x), m.value); }},
  };
  Metric out;
  auto fields = index == 0 ? std::span<const json::Field<Metric>>(reading) : std::span<const json::Field<Metric>>();
  auto st = json::read_fields(body, json::variant_name_text(kMetricSpec, index), fields, out);
  if (!st) return json::refuse(std::move(st.error()));
  return out;
}

template <class T>
json::ReadStatus store_metric(const json::Value& x, Metric T::*member, T& into) {
  return store(read_metric(x), into.*member);
}

std::string debug_u64(std::uint64_t n) { return std::to_string(n); }

}  // namespace

Metric Metric::from(std::optional<double> sample) {
  if (!sample || !std::isfinite(*sample)) return unsupported();
  return reading(*sample);
}

std::string_view wire_name(PairingState s) { return kPairingNames[static_cast<std::size_t>(s)]; }
std::string_view wire_name(AlertKind k) { return kAlertNames[static_cast<std::size_t>(k)]; }
std::string_view wire_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

json::Value to_json(const Metric& m) {
  json::Value out = json::Value::object();
  out.add("state", std::string(kMetricNames[m.value ? 0 : 1]));
  if (m.value) out.add("value", *m.value);
  return out;
}

json::Read<Metric> read_metric(const json::Value& v) { return json::read_union<Metric>(v, kMetricSpec, read_metric_variant); }

json::Value to_json(const NodeVitals& v) {
  json::Value out = json::Value::object();
  out.add("accelerator_util", to_json(v.accelerator_util));
  out.add("sm_clock_mhz", to_json(v.sm_clock_mhz));
  out.add("sm_clock_healthy_mhz", v.sm_clock_healthy_mhz ? json::Value(*v.sm_clock_healthy_mhz) : json::Value());
  out.add("temperature_c", to_json(v.temperature_c));
  out.add("power_w", to_json(v.power_w));
  out.add("memory_used_frac", to_json(v.memory_used_frac));
  out.add("memory_total_bytes", to_json(v.memory_total_bytes));
  out.add("disk_free_bytes", to_json(v.disk_free_bytes));
  out.add("docker_ok", v.docker_ok);
  out.add("agent_uptime_s", v.agent_uptime_s);
  return out;
}

json::Read<NodeVitals> read_node_vitals(const json::Value& v) {
  using V = NodeVitals;
  static const json::Field<V> fields[] = {
      {"accelerator_util", P::Required,
       [](const json::Value& x, V& o) { return store_metric(x, &V::accelerator_util, o); }},
      {"sm_clock_mhz", P::Required, [](const json::Value& x, V& o) { return store_metric(x, &V::sm_clock_mhz, o); }},
      {"sm_clock_healthy_mhz", P::Optional,
       [](const json::Value& x, V& o) {
         return store(json::read_optional<std::uint32_t>(x, json::read_u32), o.sm_clock_healthy_mhz);
       }},
      {"temperature_c", P::Required, [](const json::Value& x, V& o) { return store_metric(x, &V::temperature_c, o); }},
      {"power_w", P::Required, [](const json::Value& x, V& o) { return store_metric(x, &V::power_w, o); }},
      {"memory_used_frac", P::Required,
       [](const json::Value& x, V& o) { return store_metric(x, &V::memory_used_frac, o); }},
      {"memory_total_bytes", P::Required,
       [](const json::Value& x, V& o) { return store_metric(x, &V::memory_total_bytes, o); }},
      {"disk_free_bytes", P::Required,
       [](const json::Value& x, V& o) { return store_metric(x, &V::disk_free_bytes, o); }},
      {"docker_ok", P::Required, [](const json::Value& x, V& o) { return store(json::read_bool(x), o.docker_ok); }},
      {"agent_uptime_s", P::Required,
       [](const json::Value& x, V& o) { return store(json::read_u64(x), o.agent_uptime_s); }},
  };
  return json::read_record<V>(v, "NodeVitals", fields);
}

json::Value to_json(PairingState s) { return json::Value(wire_name(s)); }
json::Value to_json(AlertKind k) { return json::Value(wire_name(k)); }
json::Value to_json(Severity s) { return json::Value(wire_name(s)); }

json::Value to_json(const Launchability& l) {
  json::Value out = json::Value::object();
  out.add("can_launch", l.can_launch);
  out.add("reason", l.reason);
  return out;
}

json::Value to_json(const NodeAlert& a) {
  json::Value out = json::Value::object();
  out.add("kind", to_json(a.kind));
  out.add("severity", to_json(a.severity));
  out.add("detail", a.detail);
  return out;
}

json::Value to_json(const NodeDescriptor& d) {
  json::Value out = json::Value::object();
  out.add("id", to_json(d.id));
  out.add("name", to_json(d.name));
  out.add("is_local", d.is_local);
  out.add("pairing", to_json(d.pairing));
  out.add("addresses", record_json::list(d.addresses));
  out.add("launchability", to_json(d.launchability));
  out.add("agent_version", d.agent_version);
  out.add("accelerator", d.accelerator);
  out.add("os", d.os);
  out.add("vitals", d.vitals ? to_json(*d.vitals) : json::Value());
  out.add("alerts", record_json::list(d.alerts));
  out.add("running", d.running ? json::Value(*d.running) : json::Value());
  out.add("vouched_by", to_json(d.vouched_by));
  out.add("reached_via", to_json(d.reached_via));
  return out;
}

std::string debug(const Metric& m) {
  if (!m.value) return "Unsupported";
  return json::DebugStruct("Reading").field("value", json::debug_double(*m.value)).finish();
}

std::string debug(const NodeVitals& v) {
  auto metric = [](const Metric& m) { return debug(m); };
  return json::DebugStruct("NodeVitals")
      .field("accelerator_util", metric(v.accelerator_util))
      .field("sm_clock_mhz", metric(v.sm_clock_mhz))
      .field("sm_clock_healthy_mhz", json::debug_optional(v.sm_clock_healthy_mhz, debug_u64))
      .field("temperature_c", metric(v.temperature_c))
      .field("power_w", metric(v.power_w))
      .field("memory_used_frac", metric(v.memory_used_frac))
      .field("memory_total_bytes", metric(v.memory_total_bytes))
      .field("disk_free_bytes", metric(v.disk_free_bytes))
      .field("docker_ok", record_json::debug_bool(v.docker_ok))
      .field("agent_uptime_s", debug_u64(v.agent_uptime_s))
      .finish();
}

std::string debug(PairingState s) { return std::string(kPairingCamel[static_cast<std::size_t>(s)]); }
std::string debug(AlertKind k) { return std::string(kAlertCamel[static_cast<std::size_t>(k)]); }
std::string debug(Severity s) { return std::string(kSeverityCamel[static_cast<std::size_t>(s)]); }

std::string debug(const Launchability& l) {
  return json::DebugStruct("Launchability")
      .field("can_launch", record_json::debug_bool(l.can_launch))
      .field("reason", json::debug_string(l.reason))
      .finish();
}

std::string debug(const NodeAlert& a) {
  return json::DebugStruct("NodeAlert")
      .field("kind", debug(a.kind))
      .field("severity", debug(a.severity))
      .field("detail", json::debug_string(a.detail))
      .finish();
}

std::string debug(const NodeDescriptor& d) {
  auto node_id = [](const NodeId& id) { return debug(id); };
  return json::DebugStruct("NodeDescriptor")
      .field("id", debug(d.id))
      .field("name", debug(d.name))
      .field("is_local", record_json::debug_bool(d.is_local))
      .field("pairing", debug(d.pairing))
      .field("addresses", record_json::debug_list(d.addresses, [](const NodeAddress& a) { return debug(a); }))
      .field("launchability", debug(d.launchability))
      .field("agent_version", json::debug_string(d.agent_version))
      .field("accelerator", json::debug_string(d.accelerator))
      .field("os", json::debug_string(d.os))
      .field("vitals", json::debug_optional(d.vitals, [](const NodeVitals& v) { return debug(v); }))
      .field("alerts", record_json::debug_list(d.alerts, [](const NodeAlert& a) { return debug(a); }))
      .field("running", json::debug_optional(d.running, [](const std::string& r) { return json::debug_string(r); }))
      .field("vouched_by", json::debug_optional(d.vouched_by, node_id))
      .field("reached_via", json::debug_optional(d.reached_via, node_id))
      .finish();
}

}  // namespace fleet
}  // namespace nimbrel::protocol
