/*
 * Checks the node records: how a metric is made from a raw sample, which address a descriptor
 * prefers, and how the records look as JSON and as debug text. Most JSON cases go through the same
 * helpers: written turns a value into text, read_text runs a reader over text and yields a value
 * or an error, and refusal gives the text of that error. Expected strings are compared exactly, so
 * member order, number format and wording are all part of what these tests hold fixed.
 */
#include "nimbrelctl-protocol/fleet/node.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/record_json_support.h"

namespace nimbrel::protocol {
namespace {

TEST(Metric, FromASampleKeepsFiniteReadingsOnly) {
  EXPECT_EQ(Metric::from(std::nullopt), Metric::unsupported());
  EXPECT_EQ(Metric::from(0.0), Metric::reading(0.0));
  EXPECT_EQ(Metric::from(-12.5), Metric::reading(-12.5));
  EXPECT_EQ(Metric::from(1e300), Metric::reading(1e300));
  // A failed sample must not poison the frame that carries it.
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::quiet_NaN()).supported());
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::infinity()).supported());
  EXPECT_FALSE(Metric::from(-std::numeric_limits<double>::infinity()).supported());
}

// The link class decides before speed or position does: the wireless entry comes first and has a
// known speed, but the Ethernet entry with no speed wins. The result is compared by address, since
// it points into d.addresses rather than at a copy; changing that vector can leave it dangling.
// With no addresses it is null.
TEST(NodeDescriptor, PrefersAnAddressOfItsOwn) {
  NodeDescriptor d;
  EXPECT_EQ(d.preferred_address(), nullptr);
  d.addresses = {
      NodeAddress{.iface = "wlan0", .addr = "192.168.1.9", .prefix_len = 24, .link_class = LinkClass::Wireless,
                  .speed_mbps = 1000, .rdma = false},
      NodeAddress{.iface = "enp1s0", .addr = "10.0.0.2", .prefix_len = 24, .link_class = LinkClass::Ethernet,
                  .speed_mbps = std::nullopt, .rdma = false},
  };
  EXPECT_EQ(d.preferred_address(), &d.addresses[1]);
}

using testing::read_text;
using testing::refusal;
using testing::written;

TEST(MetricJson, TaggedByState) {
  EXPECT_EQ(written(Metric::reading(71.5)), R"({"state":"reading","value":71.5})");
  // A whole number still gets a fraction, so 2 goes out as 2.0 and remains visibly a floating
  // point value.
  EXPECT_EQ(written(Metric::reading(2)), R"({"state":"reading","value":2.0})");
  EXPECT_EQ(written(Metric::unsupported()), R"({"state":"unsupported"})");
  // Only a reading built by hand can hold NaN; it goes out as null.
  EXPECT_EQ(written(Metric::reading(std::numeric_limits<double>::quiet_NaN())), R"({"state":"reading","value":null})");

  // The reader accepts more than the writer produces. Members may come in either order, a value
  // beside an unsupported state is ignored, and the state may be given by index, 0 for reading and
  // 1 for unsupported. An array works too, with the state as its first element.
  const std::vector<std::pair<std::string, Metric>> reads = {
      {R"({"value":2,"state":"reading"})", Metric::reading(2.0)},
      {R"({"state":"unsupported","value":3})", Metric::unsupported()},
      {R"({"state":1})", Metric::unsupported()},
      {R"({"state":0,"value":-4.25})", Metric::reading(-4.25)},
      {R"(["reading",5])", Metric::reading(5)},
      {R"(["unsupported"])", Metric::unsupported()},
  };
  for (const auto& [text, metric] : reads) {
    auto m = read_text(text, read_metric);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_EQ(*m, metric) << text;
  }
}

TEST(MetricJson, Refusals) {
  // In the array form the state is taken off before the rest is counted. So ["reading"] reports
  // length 0, because no value is left, and ["unsupported",1] reports length 1, because one
  // element remains where none belongs. Index 2 is refused as the first number past the two
  // variants.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"reading"})", "missing field `value`"},
      {R"({"value":1})", "missing field `state`"},
      {R"({"state":"reading","state":"reading","value":1})", "duplicate field `state`"},
      {R"({"state":"sleeping"})", "unknown variant `sleeping`, expected `reading` or `unsupported`"},
      {R"({"state":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"state":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"state":"reading","value":"71"})", "invalid type: string \"71\", expected f64"},
      {R"(["reading"])", "invalid length 0, expected struct variant Metric::Reading with 1 element"},
      {R"(["unsupported",1])", "invalid length 1, expected 0 elements in sequence"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Metric"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text, read_metric), message) << text;
  // The form a non-finite reading is written in is not read back.
  EXPECT_NE(refusal(R"({"state":"reading","value":null})", read_metric), "(read)");
}

// The fractions and large numbers here have exact binary forms, so text and equality can be
// compared without a tolerance. The clock value 2418 is used twice on purpose of contrast: as a
// metric it is written 2418.0, as the healthy clock it is the plain integer 2418. One metric is
// unsupported so that both states appear in the record.
NodeVitals sample_vitals() {
  return NodeVitals{.accelerator_util = Metric::reading(71.5),
                    .sm_clock_mhz = Metric::reading(2418),
                    .sm_clock_healthy_mhz = 2418,
                    .temperature_c = Metric::reading(64),
                    .power_w = Metric::unsupported(),
                    .memory_used_frac = Metric::reading(0.25),
                    .memory_total_bytes = Metric::reading(128e9),
                    .disk_free_bytes = Metric::reading(1.5e12),
                    .docker_ok = true,
                    .agent_uptime_s = 3600};
}

TEST(NodeVitalsJson, WritesTheTenMembersAndReadsThemBack) {
  const NodeVitals v = sample_vitals();
  const std::string text = written(v);
  EXPECT_EQ(text,
            R"({"accelerator_util":{"state":"reading","value":71.5},"sm_clock_mhz":{"state":"reading","value":2418.0},)"
            R"("sm_clock_healthy_mhz":2418,"temperature_c":{"state":"reading","value":64.0},)"
            R"("power_w":{"state":"unsupported"},"memory_used_frac":{"state":"reading","value":0.25},)"
            R"("memory_total_bytes":{"state":"reading","value":128000000000.0},)"
            R"("disk_free_bytes":{"state":"reading","value":1500000000000.0},"docker_ok":true,"agent_uptime_s":3600})");
  auto back = read_text(text, read_node_vitals);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

// Metric::from turns the NaN and the infinity into unsupported before anything is written. Built
// with Metric::reading instead, the NaN would go out as a null value, which the metric reader
// refuses, and the whole record would be lost with it.
TEST(NodeVitalsJson, AFailedSampleKeepsTheFrameReadable) {
  NodeVitals v = sample_vitals();
  v.temperature_c = Metric::from(std::numeric_limits<double>::quiet_NaN());
  v.power_w = Metric::from(std::numeric_limits<double>::infinity());
  auto back = read_text(written(v), read_node_vitals);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->temperature_c.supported());
  EXPECT_FALSE(back->power_w.supported());
}

TEST(NodeVitalsJson, OptionalHealthyClockAndRequiredRest) {
  json::Value full = to_json(sample_vitals());
  // Rebuilds the object without one member. The others are copied in their old order, so the
  // resulting refusal can only come from the member left out.
  auto without = [&](std::string_view key) {
    json::Value v = json::Value::object();
    for (const json::Member& m : full.as_object()) {
      if (m.key != key) v.add(m.key, m.value);
    }
    return json::write(v);
  };
  auto missing_clock = read_text(without("sm_clock_healthy_mhz"), read_node_vitals);
  ASSERT_TRUE(missing_clock) << missing_clock.error().text();
  EXPECT_EQ(missing_clock->sm_clock_healthy_mhz, std::nullopt);

  std::string null_clock = json::write(full);
  // The search text includes the comma because sm_clock_mhz comes earlier as 2418.0 and must not
  // match. Only the four digits are replaced, which leaves the comma in place and the JSON valid.
  null_clock.replace(null_clock.find("2418,"), 4, "null");
  auto nulled = read_text(null_clock, read_node_vitals);
  ASSERT_TRUE(nulled) << nulled.error().text();
  EXPECT_EQ(*nulled, *missing_clock);

  EXPECT_EQ(refusal(without("agent_uptime_s"), read_node_vitals), "missing field `agent_uptime_s`");
  EXPECT_EQ(refusal(without("docker_ok"), read_node_vitals), "missing field `docker_ok`");
  // The length in the message is the position of the first required field without an element. One
  // metric fills position 0 and nothing fills sm_clock_mhz at position 1, hence length 1; the
  // empty array already stops at 0.
  EXPECT_EQ(refusal(R"([{"state":"unsupported"}])", read_node_vitals),
            "invalid length 1, expected struct NodeVitals with 10 elements");
  EXPECT_EQ(refusal("[]", read_node_vitals), "invalid length 0, expected struct NodeVitals with 10 elements");
}

TEST(NodeVitalsJson, Debug) {
  EXPECT_EQ(debug(sample_vitals()),
            "NodeVitals { accelerator_util: Reading { value: 71.5 }, sm_clock_mhz: Reading { value: 2418.0 }, "
            "sm_clock_healthy_mhz: Some(2418), temperature_c: Reading { value: 64.0 }, power_w: Unsupported, "
            "memory_used_frac: Reading { value: 0.25 }, memory_total_bytes: Reading { value: 128000000000.0 }, "
            "disk_free_bytes: Reading { value: 1500000000000.0 }, docker_ok: true, agent_uptime_s: 3600 }");
}

// Keys are not dropped when there is nothing to say: unset optionals become null and empty lists
// become [], so the set of members stays the same. The first half pins that sparse form in full,
// the second fills in what was absent and looks at members one at a time.
TEST(NodeDescriptorJson, WritesEveryMemberAbsentOnesAsNull) {
  NodeDescriptor d;
  d.id = *NodeId::parse(std::string(64, 'a'));
  d.name = DisplayName("spark-1");
  d.is_local = true;
  d.pairing = PairingState::Paired;
  d.launchability = Launchability{.can_launch = true, .reason = ""};
  d.agent_version = "0.4.0";
  d.accelerator = "NVIDIA GB10";
  d.os = "linux";
  EXPECT_EQ(written(d), R"({"id":")" + std::string(64, 'a') +
                            R"(","name":"spark-1","is_local":true,"pairing":"paired","addresses":[],)"
                            R"("launchability":{"can_launch":true,"reason":""},"agent_version":"0.4.0",)"
                            R"("accelerator":"NVIDIA GB10","os":"linux","vitals":null,"alerts":[],"running":null,)"
                            R"("vouched_by":null,"reached_via":null})");

  d.pairing = PairingState::Vouched;
  d.addresses = {NodeAddress{.iface = "eth0", .addr = "10.0.0.3", .prefix_len = 24,
                             .link_class = LinkClass::Roce, .speed_mbps = 100000, .rdma = true}};
  d.alerts = {NodeAlert{.kind = AlertKind::SmClockClamped, .severity = Severity::Warning, .detail = "clock at 1 GHz"}};
  d.running = "qwen3-8b";
  d.vouched_by = *NodeId::parse(std::string(64, 'b'));
  d.reached_via = d.vouched_by;
  d.vitals = sample_vitals();
  // The JSON value is a snapshot of d, so fields have to be set before this line to show up in the
  // checks below.
  const json::Value v = to_json(d);
  // Finds one member and returns its value as JSON text. The fallback is not valid JSON, so a key
  // that is not there cannot match an expected value by accident.
  auto member = [&](std::string_view key) {
    for (const json::Member& m : v.as_object()) {
      if (m.key == key) return json::write(m.value);
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(member("pairing"), R"("vouched")");
  // The nested records are compared with their own written form, so this checks that the
  // descriptor embeds them unchanged; their exact text is pinned by their own tests.
  EXPECT_EQ(member("addresses"), "[" + written(d.addresses[0]) + "]");
  EXPECT_EQ(member("alerts"),
            R"([{"kind":"sm_clock_clamped","severity":"warning","detail":"clock at 1 GHz"}])");
  EXPECT_EQ(member("vitals"), written(sample_vitals()));
  EXPECT_EQ(member("running"), R"("qwen3-8b")");
  EXPECT_EQ(member("vouched_by"), "\"" + std::string(64, 'b') + "\"");
  EXPECT_EQ(member("reached_via"), "\"" + std::string(64, 'b') + "\"");
}

TEST(FleetEnumsJson, WireNames) {
  // The names are compared by position, so this list and the expected one must stay in the same
  // order. A new AlertKind has to be added to both by hand, as the loop covers only what is listed
  // here.
  std::vector<std::string> alerts;
  for (AlertKind k : {AlertKind::SmClockClamped, AlertKind::ThermalThrottle, AlertKind::MemoryPressure,
                      AlertKind::DiskLow, AlertKind::DockerUnreachable, AlertKind::PeerLost, AlertKind::RestartLoop}) {
    alerts.push_back(written(k));
  }
  EXPECT_EQ(alerts, (std::vector<std::string>{"\"sm_clock_clamped\"", "\"thermal_throttle\"", "\"memory_pressure\"",
                                              "\"disk_low\"", "\"docker_unreachable\"", "\"peer_lost\"",
                                              "\"restart_loop\""}));
  EXPECT_EQ(written(Severity::Critical), "\"critical\"");
  EXPECT_EQ(written(PairingState::Unreachable), "\"unreachable\"");
  EXPECT_EQ(debug(NodeAlert{.kind = AlertKind::PeerLost, .severity = Severity::Critical, .detail = "gone"}),
            "NodeAlert { kind: PeerLost, severity: Critical, detail: \"gone\" }");
}

}  // namespace
}  // namespace nimbrel::protocol
