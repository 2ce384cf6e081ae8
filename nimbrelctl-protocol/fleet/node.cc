/*
 * Turns the node records into JSON and diagnostic text, and reads metrics and vitals back, by
 * describing each record as a table of fields that the generic codecs walk. The tables nest
 * through codecs that call the free functions at the end, so writing a descriptor reaches its
 * vitals and then their metrics by way of write_json and to_json. A metric first becomes a tagged
 * union, since its own struct holds just an optional. The enumerations have no table: their
 * numeric value indexes constant name arrays.
 */
#include "nimbrelctl-protocol/fleet/node.h"

#include <array>
#include <cmath>
#include <variant>

#include "nimbrelctl-protocol/fleet/codecs.h"

namespace nimbrel::protocol {
inline namespace fleet {
namespace {

// A metric as the wire has it: a union tagged by its state, whose reading
// holds the value and whose other state holds nothing.
struct MetricForm {
  // Must stay an aggregate: read_struct brace-initialises it from the fields of its table.
  struct Reading {
    double value = 0;
  };
  struct Unsupported {};
  // The order here is also the order of the union's name arrays and of its readers, so index 0 is
  // the reading and 1 the unsupported state. The codec finds this member by the name `value`,
  // since the Schema names no `held`.
  std::variant<Reading, Unsupported> value;

  // Tests the optional, not the number, so a metric holding 0.0 is still a Reading.
  static MetricForm of(const Metric& m) { return m.value ? MetricForm{Reading{*m.value}} : MetricForm{Unsupported{}}; }
  // Takes the value over as it was read; the finiteness test of Metric::from is not applied here.
  Metric metric() const {
    const auto* reading = std::get_if<Reading>(&value);
    return reading ? Metric::reading(reading->value) : Metric::unsupported();
  }
};

}  // namespace
}  // namespace fleet
}  // namespace nimbrel::protocol

namespace nimbrel::protocol::json::codec {

// Specialisations must be declared in a namespace enclosing the primary template, hence the switch
// of namespace. With this name, errors speak of "struct variant Metric::Reading" and not of
// MetricForm.
template <>
struct Schema<MetricForm> {
  static constexpr std::string_view name = "Metric", tag = "state";
};
// `camel` names the variant in diagnostics and error texts, `wire` is the tag's value in JSON.
template <>
struct Schema<MetricForm::Reading> {
  static constexpr std::string_view camel = "Reading", wire = "reading";
  static constexpr std::tuple fields{field<&MetricForm::Reading::value, F64>("value")};
};
template <>
struct Schema<MetricForm::Unsupported> {
  static constexpr std::string_view camel = "Unsupported", wire = "unsupported";
  // With no fields the writers' folds expand to nothing, which leaves the tag alone in the object.
  static constexpr std::tuple<> fields{};
};

// The order must match the struct's members, because reading fills them by position. The codec
// check compares types alone: swapping accelerator_util and sm_clock_mhz here would compile, yet
// exchange their values on reading.
template <>
struct Schema<NodeVitals> {
  using V = NodeVitals;
  static constexpr std::string_view name = "NodeVitals";
  // sm_clock_healthy_mhz may be missing when read and is then left absent; when written, an absent
  // one still appears, as null.
  static constexpr auto fields = std::tuple{
      field<&V::accelerator_util, MetricC>("accelerator_util"),
      field<&V::sm_clock_mhz, MetricC>("sm_clock_mhz"),
      field<&V::sm_clock_healthy_mhz, Opt<U32>, Presence::Optional>("sm_clock_healthy_mhz"),
      field<&V::temperature_c, MetricC>("temperature_c"),
      field<&V::power_w, MetricC>("power_w"),
      field<&V::memory_used_frac, MetricC>("memory_used_frac"),
      field<&V::memory_total_bytes, MetricC>("memory_total_bytes"),
      field<&V::disk_free_bytes, MetricC>("disk_free_bytes"),
      field<&V::docker_ok, Bool>("docker_ok"),
      field<&V::agent_uptime_s, U64>("agent_uptime_s"),
  };
};

// `reason` is written even when empty, so the object has the same two members either way.
template <>
struct Schema<Launchability> {
  static constexpr std::string_view name = "Launchability";
  static constexpr auto fields = std::tuple{
      field<&Launchability::can_launch, Bool>("can_launch"),
      field<&Launchability::reason, Text>("reason"),
  };
};

// Kind and severity go through their own to_json and debug, giving "disk_low" in JSON and DiskLow
// in diagnostics.
template <>
struct Schema<NodeAlert> {
  static constexpr std::string_view name = "NodeAlert";
  static constexpr auto fields = std::tuple{
      field<&NodeAlert::kind, AlertKindC>("kind"),
      field<&NodeAlert::severity, SeverityC>("severity"),
      field<&NodeAlert::detail, Text>("detail"),
  };
};

// Serves writing and rendering. Record::read on this table would not compile, because codecs such
// as PairingStateC have no reader.
template <>
struct Schema<NodeDescriptor> {
  using V = NodeDescriptor;
  static constexpr std::string_view name = "NodeDescriptor";
  // Absent optionals are written as null and not left out, so a descriptor has all fourteen
  // members whatever it holds.
  static constexpr auto fields = std::tuple{
      field<&V::id, NodeIdC>("id"),
      field<&V::name, DisplayNameC>("name"),
      field<&V::is_local, Bool>("is_local"),
      field<&V::pairing, PairingStateC>("pairing"),
      field<&V::addresses, List<NodeAddressC>>("addresses"),
      field<&V::launchability, LaunchabilityC>("launchability"),
      field<&V::agent_version, Text>("agent_version"),
      field<&V::accelerator, Text>("accelerator"),
      field<&V::os, Text>("os"),
      field<&V::vitals, Opt<NodeVitalsC>>("vitals"),
      field<&V::alerts, List<NodeAlertC>>("alerts"),
      field<&V::running, Opt<Text>>("running"),
      field<&V::vouched_by, Opt<NodeIdC>>("vouched_by"),
      field<&V::reached_via, Opt<NodeIdC>>("reached_via"),
  };
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol {
inline namespace fleet {
namespace {

// In declaration order of each enumeration.
constexpr std::array<std::string_view, 5> kPairingNames = {"discovered", "pairing", "paired", "unreachable",
                                                           "vouched"};
// AlertKind::DiskLow has the value 3 and so picks "disk_low". A new enumerator needs a name at the
// same position here and in kAlertCamel; raising the size without adding the name would leave an
// empty one.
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

using MetricUnion = json::codec::Union<MetricForm>;

}  // namespace

Metric Metric::from(std::optional<double> sample) {
  // The presence test comes first, as the sample can be dereferenced only when there is one. NaN
  // and both infinities end up the same as no sample.
  if (!sample || !std::isfinite(*sample)) return unsupported();
  return reading(*sample);
}

// The index is unchecked, so the argument must be a declared enumerator. The returned view points
// at a literal and stays valid for the whole run.
std::string_view wire_name(PairingState s) { return kPairingNames[static_cast<std::size_t>(s)]; }
std::string_view wire_name(AlertKind k) { return kAlertNames[static_cast<std::size_t>(k)]; }
std::string_view wire_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

// Metric has no write_json, so put_of streams it through this tree, even inside a NodeVitals that
// is itself streamed.
json::Value to_json(const Metric& m) { return MetricUnion::write(MetricForm::of(m)); }

json::Read<Metric> read_metric(const json::Value& v) {
  auto form = MetricUnion::read(v);
  // The union reader's error is passed on unchanged.
  if (!form) return json::refuse(std::move(form.error()));
  return form->metric();
}

json::Value to_json(const NodeVitals& v) { return json::codec::Record<NodeVitals>::write(v); }
// Appends to `out` without clearing it. Declaring this overload is what makes Via stream the
// record instead of building a tree.
void write_json(std::string& out, const NodeVitals& v) { json::codec::Record<NodeVitals>::put(out, v); }

json::Read<NodeVitals> read_node_vitals(const json::Value& v) { return json::codec::Record<NodeVitals>::read(v); }

json::Value to_json(PairingState s) { return json::Value(wire_name(s)); }
json::Value to_json(AlertKind k) { return json::Value(wire_name(k)); }
json::Value to_json(Severity s) { return json::Value(wire_name(s)); }

json::Value to_json(const Launchability& l) { return json::codec::Record<Launchability>::write(l); }
json::Value to_json(const NodeAlert& a) { return json::codec::Record<NodeAlert>::write(a); }
json::Value to_json(const NodeDescriptor& d) { return json::codec::Record<NodeDescriptor>::write(d); }
void write_json(std::string& out, const Launchability& l) { json::codec::Record<Launchability>::put(out, l); }
void write_json(std::string& out, const NodeAlert& a) { json::codec::Record<NodeAlert>::put(out, a); }
void write_json(std::string& out, const NodeDescriptor& d) { json::codec::Record<NodeDescriptor>::put(out, d); }

// Goes through the union form, so the text names the state and not the optional inside Metric.
std::string debug(const Metric& m) { return MetricUnion::debug(MetricForm::of(m)); }

std::string debug(const NodeVitals& v) { return json::codec::Record<NodeVitals>::debug(v); }

// Uses the enumerator's spelling, "Paired", where wire_name gives "paired".
std::string debug(PairingState s) { return std::string(kPairingCamel[static_cast<std::size_t>(s)]); }
std::string debug(AlertKind k) { return std::string(kAlertCamel[static_cast<std::size_t>(k)]); }
std::string debug(Severity s) { return std::string(kSeverityCamel[static_cast<std::size_t>(s)]); }

std::string debug(const Launchability& l) { return json::codec::Record<Launchability>::debug(l); }
std::string debug(const NodeAlert& a) { return json::codec::Record<NodeAlert>::debug(a); }
std::string debug(const NodeDescriptor& d) { return json::codec::Record<NodeDescriptor>::debug(d); }

}  // namespace fleet
}  // namespace nimbrel::protocol
