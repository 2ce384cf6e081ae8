#pragma once
// What an agent knows and tells about a machine: health readings (Metric,
// NodeVitals), how it relates to the listing agent (PairingState), whether it
// can launch (Launchability), alerts (AlertKind, Severity, NodeAlert), and the
// whole entry the website lists (NodeDescriptor).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::protocol {
inline namespace fleet {

// One health reading, or Unsupported: the machine cannot measure the
// quantity, or the sample failed.
struct Metric {
  std::optional<double> value;  // absent: Unsupported

  static Metric reading(double v) { return Metric{v}; }
  static Metric unsupported() { return Metric{}; }
  // A sample as the vitals sampler takes it. A non-finite sample counts as
  // failed: JSON has no such numbers, and a reading written as null would
  // make the whole frame that carries it unreadable.
  static Metric from(std::optional<double> sample);

  bool supported() const { return value.has_value(); }
  bool operator==(const Metric&) const = default;
};

// The health of one machine at one moment; the unit is in each name.
struct NodeVitals {
  Metric accelerator_util;                          // percent
  Metric sm_clock_mhz;
  std::optional<std::uint32_t> sm_clock_healthy_mhz;  // the clock when healthy, when known
  Metric temperature_c;
  Metric power_w;
  Metric memory_used_frac;                          // used / total
  Metric memory_total_bytes;
  Metric disk_free_bytes;
  bool docker_ok = false;                           // the container engine answered
  std::uint64_t agent_uptime_s = 0;

  bool operator==(const NodeVitals&) const = default;
};

// How the listing agent relates to a node.
enum class PairingState { Discovered, Pairing, Paired, Unreachable, Vouched };

// Whether a node can run models; `reason` is empty when it can.
struct Launchability {
  bool can_launch = false;
  std::string reason;

  bool operator==(const Launchability&) const = default;
};

enum class AlertKind { SmClockClamped, ThermalThrottle, MemoryPressure, DiskLow, DockerUnreachable, PeerLost, RestartLoop };

enum class Severity { Info, Warning, Critical };

struct NodeAlert {
  AlertKind kind = AlertKind::PeerLost;
  Severity severity = Severity::Info;
  std::string detail;  // for people

  bool operator==(const NodeAlert&) const = default;
};

// One node as an agent lists it to the website.
struct NodeDescriptor {
  NodeId id;
  DisplayName name;
  bool is_local = false;  // the listing agent's own machine
  PairingState pairing = PairingState::Discovered;
  std::vector<NodeAddress> addresses;
  Launchability launchability;
  std::string agent_version;
  std::string accelerator;
  std::string os;
  std::optional<NodeVitals> vitals;
  std::vector<NodeAlert> alerts;
  std::optional<std::string> running;    // the recipe the node reports as running
  std::optional<NodeId> vouched_by;      // known only through this paired machine
  std::optional<NodeId> reached_via;     // reached through this machine, not directly

  // See protocol::preferred_address; points into `addresses`.
  const NodeAddress* preferred_address() const { return protocol::preferred_address(addresses); }

  bool operator==(const NodeDescriptor&) const = default;
};

// "sm_clock_clamped", "discovered", "warning", ...
std::string_view wire_name(PairingState s);
std::string_view wire_name(AlertKind k);
std::string_view wire_name(Severity s);

// ---------------------------------------------------------------- JSON
// A Metric is tagged by `state`: {"state":"reading","value":71.5} or
// {"state":"unsupported"}; a non-finite value is written as null, which no
// reader takes back. NodeVitals is an object of its ten members, the healthy
// clock null when absent. The other records here are only ever written.

json::Value to_json(const Metric& m);
json::Read<Metric> read_metric(const json::Value& v);

json::Value to_json(const NodeVitals& v);
void write_json(std::string& out, const NodeVitals& v);
json::Read<NodeVitals> read_node_vitals(const json::Value& v);

json::Value to_json(PairingState s);
json::Value to_json(const Launchability& l);
void write_json(std::string& out, const Launchability& l);
json::Value to_json(AlertKind k);
json::Value to_json(Severity s);
json::Value to_json(const NodeAlert& a);
void write_json(std::string& out, const NodeAlert& a);
json::Value to_json(const NodeDescriptor& d);
void write_json(std::string& out, const NodeDescriptor& d);

// `Reading { value: 71.5 }`, `NodeVitals { accelerator_util: ..., ... }`.
std::string debug(const Metric& m);
std::string debug(const NodeVitals& v);
std::string debug(PairingState s);
std::string debug(const Launchability& l);
std::string debug(AlertKind k);
std::string debug(Severity s);
std::string debug(const NodeAlert& a);
std::string debug(const NodeDescriptor& d);

}  // namespace fleet
}  // namespace nimbrel::protocol
