/*
 * Checks the text of server messages, fleet events and per-rank rows; nothing is read back here. A
 * message can be written in two ways, streamed directly or built as a tree by to_json and then
 * written, and the two must agree byte for byte. The golden table feeds two tests, one against
 * literal text and one against the tree. A second group of fuller messages is compared with the
 * tree alone. Small builder functions supply the records that several cases share.
 */
#include "nimbrelctl-protocol/msg/server.h"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/version.h"
#include "tests/nimbrelctl-protocol/msg/msg_testing.h"

namespace nimbrel::protocol::msg {
namespace {

using namespace fixtures;

using S = ServerMsg;


// Records of the protocol library appear inside messages in their own form.
template <class T>
std::string own(const T& record) {
  // Takes the tree path, not the streaming one. An expected text that splices this in therefore
  // compares the streamed nested record with its tree, and does not pin that record's own field
  // names.
  return json::write(to_json(record));
}

SettingSpec spec() {
  return SettingSpec{"port", Bound(Bound::Int{1, 65535}), "Port", "Serving port", std::nullopt, Group::Server, false,
                     false};
}
RecipeInfo recipe_info() { return RecipeInfo{recipe("r"), "org/m", 1, true, std::nullopt, {}}; }
// The literal text of recipe_info(). The two have to be changed together, since the ready and
// recipes rows put one in the message and the other in the expected text.
const std::string kInfo = R"({"id":"r","model":"org/m","nodes":1,"runnable":true,"reason":null,"defaults":{}})";

// Fills in only the id, name and version and leaves the rest at its defaults. The fleet event test
// depends on vitals being absent here.
NodeDescriptor descriptor() {
  NodeDescriptor d;
  d.id = node(kA);
  d.name = DisplayName("spark-1");
  d.agent_version = "0.4.0";
  return d;
}

struct ServerGolden {
  // Becomes the suffix of the test's name, so it has to be unique within the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  std::string name;
  ServerMsg msg;
  std::string json;
  friend void PrintTo(const ServerGolden& c, std::ostream* os) { *os << c.json; }
};

class ServerMsgGolden : public ::testing::TestWithParam<ServerGolden> {};

TEST_P(ServerMsgGolden, WritesExactly) { EXPECT_EQ(write_server_msg(GetParam().msg), GetParam().json); }

// Replies are streamed from the field tables; the tree of the same message
// (what every message was written through before) gives the same bytes.
TEST_P(ServerMsgGolden, StreamsTheBytesOfItsTree) {
  // Agreement alone would miss a mistake made by both paths; the literal text in the test above
  // catches that for the same rows.
  EXPECT_EQ(write_server_msg(GetParam().msg), json::write(to_json(GetParam().msg)));
}

// A NaN and a negative infinity, both of which have to come out as null next to an ordinary 5.0.
LaunchReading nan_rates() {
  LaunchReading r;
  r.requests_total = 5.0;
  r.decode_tokens_per_s = std::nan("");
  r.prompt_tokens_per_s = -INFINITY;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ServerMsgGolden,
    ::testing::Values(
        ServerGolden{"welcome", welcome(), R"({"type":"welcome","protocol_min":4,"protocol_max":4,"agent_version":")" + std::string(kVersion) + R"("})"},
        ServerGolden{"ready", {S::Ready{4, {spec()}, {recipe_info()}, true, std::nullopt}},
               R"({"type":"ready","protocol_version":4,"schema":[)" + own(spec()) + R"(],"recipes":[)" + kInfo +
                   R"(],"can_launch":true,"can_launch_reason":null})"},
        ServerGolden{"ready_client_mode", {S::Ready{4, {}, {}, false, "client mode"}},
               R"({"type":"ready","protocol_version":4,"schema":[],"recipes":[],"can_launch":false,)"
               R"("can_launch_reason":"client mode"})"},
        ServerGolden{"recipes_local", {S::Recipes{1, {recipe_info()}, {}, {}}},
               R"({"type":"recipes","id":1,"recipes":[)" + kInfo + R"(],"on":null,"via":null})"},
        ServerGolden{"recipes_direct", {S::Recipes{1, {}, node(kB), {}}},
               R"({"type":"recipes","id":1,"recipes":[],"on":")" + kB + R"(","via":null})"},
        ServerGolden{"recipes_vouched", {S::Recipes{1, {}, node(kB), node(kC)}},
               R"({"type":"recipes","id":1,"recipes":[],"on":")" + kB + R"(","via":")" + kC + R"("})"},
        ServerGolden{"preview", {S::Preview{2, "docker run --rm 'a b'", {"k"}, {}, {}}},
               R"({"type":"preview","id":2,"command":"docker run --rm 'a b'","unapplied":["k"],"on":null,"via":null})"},
        ServerGolden{"started", {S::Started{3, recipe("r"), "nimbrel-r", "http://localhost:8000/v1", {}, {}}},
               R"({"type":"started","id":3,"recipe":"r","container":"nimbrel-r","endpoint":"http://localhost:8000/v1",)"
               R"("on":null,"via":null})"},
        ServerGolden{"status", {S::Status{4, {RunningLaunch{"x", std::nullopt, "Up"}}, {}, {}}},
               R"({"type":"status","id":4,"running":[{"container":"x","recipe":null,"status":"Up"}],"on":null,"via":null})"},
        ServerGolden{"stopped", {S::Stopped{5, recipe("r"), node(kB), {}}},
               R"({"type":"stopped","id":5,"recipe":"r","on":")" + kB + R"(","via":null})"},
        ServerGolden{"nodes", {S::Nodes{6, {descriptor()}}},
               R"({"type":"nodes","id":6,"nodes":[)" + own(descriptor()) + "]}"},
        ServerGolden{"fleet_event", {S::FleetEvent{{FleetEvent::NodeGone{node(kA)}}}},
               R"({"type":"fleet_event","event":{"change":"node_gone","node":")" + kA + R"("}})"},
        ServerGolden{"pair_at_failed", {S::PairAtResult{7, {}, "", "", false, {}, "connection refused"}},
               R"({"type":"pair_at_result","id":7,"node":null,"name":"","address":"","exchanged":false,)"
               R"("verification":null,"detail":"connection refused"})"},
        ServerGolden{"pair_result", {S::PairResult{8, node(kA), true, "1234", ""}},
               R"({"type":"pair_result","id":8,"node":")" + kA + R"(","exchanged":true,"verification":"1234","detail":""})"},
        ServerGolden{"pair_decision", {S::PairDecision{9, node(kA), false, "no exchange was waiting"}},
               R"({"type":"pair_decision","id":9,"node":")" + kA +
                   R"(","trusted":false,"detail":"no exchange was waiting"})"},
        ServerGolden{"join_minted", {S::JoinInvitation{10, "ABCD-EFGH", {"10.0.0.2", "fe80::1"}, 600}},
               R"({"type":"join_invitation","id":10,"code":"ABCD-EFGH","addresses":["10.0.0.2","fe80::1"],"expires_in_s":600})"},
        ServerGolden{"join_revoked", {S::JoinInvitation{11, {}, {}, 0}},
               R"({"type":"join_invitation","id":11,"code":null,"addresses":[],"expires_in_s":0})"},
        ServerGolden{"cluster_preview",
               {S::ClusterPreview{12, {RankPreview{node(kA), DisplayName("a"), 0, "10.0.0.1", "docker run", {}}}, {}}},
               R"({"type":"cluster_preview","id":12,"ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"master_addr":"10.0.0.1","command":"docker run","unmapped":[]}],)"
                   R"("link_warning":null})"},
        ServerGolden{"cluster_aborted", {S::ClusterPrepared{13, "0f", {}, false}},
               R"({"type":"cluster_prepared","id":13,"epoch":"0f","ranks":[],"may_commit":false})"},
        ServerGolden{"cluster_prepared",
               {S::ClusterPrepared{14, "0f", {RankPrepare{node(kA), DisplayName("a"), 0, true, ""},
                                              RankPrepare{node(kB), DisplayName("b"), 1, false, "busy"}}, false}},
               R"({"type":"cluster_prepared","id":14,"epoch":"0f","ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"prepared":true,"reason":""},{"node":")" + kB +
                   R"(","name":"b","rank":1,"prepared":false,"reason":"busy"}],"may_commit":false})"},
        ServerGolden{"cluster_started",
               {S::ClusterStarted{15, "0f", {RankStarted{node(kA), DisplayName("a"), 0, "nimbrel-r-0",
                                                         "http://10.0.0.1:8000"},
                                             RankStarted{node(kB), DisplayName("b"), 1, "nimbrel-r-1", {}}},
                                 {}}},
               R"({"type":"cluster_started","id":15,"epoch":"0f","ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"container":"nimbrel-r-0","endpoint":"http://10.0.0.1:8000"},{"node":")" +
                   kB + R"(","name":"b","rank":1,"container":"nimbrel-r-1","endpoint":null}],"warning":null})"},
        ServerGolden{"cluster_started_unrecorded",
               {S::ClusterStarted{15, "0f", {}, "could not record it"}},
               R"({"type":"cluster_started","id":15,"epoch":"0f","ranks":[],"warning":"could not record it"})"},
        ServerGolden{"cluster_stopped", {S::ClusterStopped{16, {}}}, R"({"type":"cluster_stopped","id":16,"ranks":[]})"},
        ServerGolden{"stats_nan", {S::Stats{17, recipe("r"), nan_rates(), {}, {}}},
               R"({"type":"stats","id":17,"recipe":"r","stats":{"requests_total":5.0,"requests_active":null,)"
               R"("decode_tokens_per_s":null,"prompt_tokens_per_s":null,"ttft_p50_s":null,"ttft_p90_s":null,)"
               R"("accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,"osl_mean":null,"window_s":null},)"
               R"("on":null,"via":null})"},
        ServerGolden{"logs", {S::Logs{18, recipe("r"), "nimbrel-r", {"line \"1\"", "\x1f\x7f\xc3\xa9"}, false, {}, {}}},
               R"({"type":"logs","id":18,"recipe":"r","container":"nimbrel-r","lines":["line \"1\"",)"
               "\"\\u001f\x7f\xc3\xa9\"],\"running\":false,\"on\":null,\"via\":null}"},
        ServerGolden{"error_binary_frame", {S::Error{{}, {AgentError::InvalidMessage{"binary frames are not accepted"}}}},
               R"({"type":"error","id":null,"error":{"code":"invalid_message","detail":"binary frames are not accepted"}})"},
        ServerGolden{"error_hello_refused", {S::Error{{}, {AgentError::UnsupportedProtocol{4, 4, 3}}}},
               R"({"type":"error","id":null,"error":{"code":"unsupported_protocol","min":4,"max":4,"requested":3}})"},
        ServerGolden{"error_of_request", {S::Error{19, {AgentError::UnknownRecipe{"nope"}}}},
               R"({"type":"error","id":19,"error":{"code":"unknown_recipe","recipe":"nope"}})"}),
    [](const auto& p) { return p.param.name; });

// Every nested record at its fullest, with the values whose text is easy to
// get wrong (escapes, shortest doubles and their notation, non-finite
// numbers, negative integers, empty and absent parts): the streamed reply is
// byte for byte the one its tree gives.
TEST(ServerMsgStreaming, NestedRecordsMatchTheirTree) {
  // Each entry stresses a different piece of value writing: a boolean, a negative integer, large
  // and small doubles on both sides of the exponent switch, a negative zero beside an integer
  // zero, and a string mixing a quote, a backslash, a newline, a control byte and UTF-8.
  SettingsMap defaults{{"a", SettingValue(true)},       {"b", SettingValue(std::int64_t{-7})},
                       {"c", SettingValue(1e16)},       {"d", SettingValue(0.00001)},
                       {"e", SettingValue(-0.0)},       {"f", SettingValue(std::string("q\"\\\n\x01\xc3\xa9"))},
                       {"g", SettingValue(2.5e-7)},     {"h", SettingValue(std::int64_t{0})}};
  RecipeInfo full{recipe("big-r"), "m \"x\"", 2, false, "needs 2 nodes", defaults};
  RecipeInfo bare{recipe("r"), "", 1, true, std::nullopt, {}};
  // One entry for each of six bound forms, since each form carries different data and so has its
  // own shape to stream.
  std::vector<SettingSpec> schema{
      SettingSpec{"port", Bound(Bound::Int{1, 65535}), "Port", "Serving port", std::nullopt, Group::Server, false, false},
      SettingSpec{"frac", Bound(Bound::Float{0.0, 1.0}), "F", "h", "ms", Group::Server, true, false},
      SettingSpec{"dtype", Bound(Bound::Enum{{"auto", "fp8"}}), "D", "", std::nullopt, Group::Server, false, false},
      SettingSpec{"t", Bound(Bound::Toggle{}), "T", "", std::nullopt, Group::Server, false, false},
      SettingSpec{"b", Bound(Bound::BoolValue{}), "B", "", std::nullopt, Group::Server, false, false},
      SettingSpec{"n", Bound(Bound::IntOrAuto{-1, 8}), "N", "", std::nullopt, Group::Server, false, true}};
  // Mixes the states a metric can be in: a reading, unsupported, one holding NaN, and others left
  // untouched. The uptime is 2^64 - 1, which would be damaged by a detour through a signed integer
  // or a double.
  NodeVitals vitals;
  vitals.accelerator_util = Metric::reading(71.5);
  vitals.sm_clock_mhz = Metric::unsupported();
  vitals.sm_clock_healthy_mhz = 1980;
  vitals.temperature_c = Metric{std::nan("")};
  vitals.memory_total_bytes = Metric::reading(1.28e11);
  vitals.docker_ok = true;
  vitals.agent_uptime_s = 18446744073709551615ull;
  NodeDescriptor d = descriptor();
  d.is_local = true;
  d.pairing = PairingState::Vouched;
  // The second address is the sparse one, with an empty name, a zero and no speed, so optional
  // parts are seen both present and absent in one list.
  d.addresses = {NodeAddress{"ib0", "10.0.0.1", 24, LinkClass::InfiniBand, 200000, true},
                 NodeAddress{"", "fe80::1", 0, LinkClass::Unverified, std::nullopt, false}};
  d.launchability = {false, "docker is not running"};
  d.vitals = vitals;
  d.alerts = {NodeAlert{AlertKind::SmClockClamped, Severity::Warning, "clock \t clamped"}};
  d.running = "r";
  d.vouched_by = node(kB);
  d.reached_via = node(kC);
  LaunchReading reading;
  reading.requests_total = 1e300;
  reading.requests_active = -0.0;
  reading.ttft_p50_s = 0.000123;
  reading.window_s = INFINITY;
  // Lists repeat and mix full and sparse records, as in full, bare, full, so that a separator or a
  // field carried over from the previous element would show. The two error messages add nested
  // lists and quotes inside an error.
  const ServerMsg cases[] = {
      {S::Ready{4, schema, {full, bare}, false, "client mode"}},
      {S::Recipes{1, {full, bare, full}, node(kA), node(kB)}},
      {S::Nodes{2, {d, descriptor()}}},
      {S::FleetEvent{{FleetEvent::NodeChanged{d}}}},
      {S::FleetEvent{{FleetEvent::Vitals{node(kA), vitals}}}},
      {S::Stats{3, recipe("r"), reading, node(kA), {}}},
      {S::Status{4, {RunningLaunch{"nimbrel-r", recipe("r"), "Up 2 \"min\""}}, {}, {}}},
      {S::Error{5, {AgentError::BadSettings{{SettingError{SettingError::OutOfRange{"port", "1", "65535"}},
                                             SettingError{SettingError::NotAVariant{"dtype", {"auto", "fp8"}}}}}}}},
      {S::Error{6, {AgentError::RelayRefused{node(kA), node(kB), "no \"route\""}}}},
  };
  // No literal text is compared here, so this proves agreement and not correctness. A failure
  // prints both strings, which is enough to tell which message differs.
  for (const ServerMsg& m : cases) EXPECT_EQ(write_server_msg(m), json::write(to_json(m)));
}

// Five changes, each with its own members beside the "change" tag. Raising an alert sends the
// complete alert, but clearing it sends only the node and the kind.
TEST(FleetEvents, EveryChangeWritesItsOwnShape) {
  NodeDescriptor d = descriptor();  // no vitals: null inside the descriptor
  NodeVitals v;
  v.docker_ok = true;
  NodeAlert alert{AlertKind::PeerLost, Severity::Critical, "rank 1 stopped answering"};
  struct Case {
    FleetEvent event;
    std::string json;
  } cases[] = {
      {{FleetEvent::NodeChanged{d}}, R"({"change":"node_changed","node":)" + own(d) + "}"},
      {{FleetEvent::NodeGone{node(kA)}}, R"({"change":"node_gone","node":")" + kA + R"("})"},
      {{FleetEvent::Vitals{node(kA), v}}, R"({"change":"vitals","node":")" + kA + R"(","vitals":)" + own(v) + "}"},
      {{FleetEvent::AlertRaised{node(kA), alert}},
       R"({"change":"alert_raised","node":")" + kA +
           R"(","alert":{"kind":"peer_lost","severity":"critical","detail":"rank 1 stopped answering"}})"},
      {{FleetEvent::AlertCleared{node(kA), AlertKind::DiskLow}},
       R"({"change":"alert_cleared","node":")" + kA + R"(","kind":"disk_low"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The writer is given a fresh string per event, so the comparison sees that event's text and
    // nothing before it.
    write_fleet_event(out, c.event);
    EXPECT_EQ(out, c.json);
  }
  // Checks the premise of the first case. Its expected text comes from own(d), so a descriptor
  // that dropped the member in both paths would still match there; this line requires vitals to be
  // present as null.
  EXPECT_NE(own(d).find(R"("vitals":null)"), std::string::npos);
}

// The per-rank rows of the cluster answers, each through its own writer: the
// shared fields first, then the row's own, every field written (an absent
// endpoint as null).
TEST(RankRows, EachWriterGivesItsRowsExactText) {
  // The opening that the three row types share, left unclosed after the comma so that a case can
  // append its own members and the final brace.
  const std::string head = R"({"node":")" + kA + R"(","name":"spark-1","rank":1,)";
  const RankPreview preview{node(kA), DisplayName("spark-1"), 1, "10.0.0.1", "docker run \"x\"", {"dtype", "tp"}};
  const RankPrepare refused{node(kA), DisplayName("spark-1"), 1, false, "image missing"};
  const RankStarted head_rank{node(kA), DisplayName("spark-1"), 1, "nimbrel-r", "http://10.0.0.1:8000"};
  // Differs from head_rank only in the missing endpoint, which isolates the null case.
  const RankStarted other_rank{node(kA), DisplayName("spark-1"), 1, "nimbrel-r", std::nullopt};
  // Holds finished strings, so one loop can check rows of different types. The writers append to a
  // string and return nothing usable here, hence the lambdas that are called on the spot to turn a
  // write into a value.
  const struct {
    std::string written, json, tree;
  } cases[] = {
      {[&] { std::string o; write_rank_preview(o, preview); return o; }(),
       head + R"("master_addr":"10.0.0.1","command":"docker run \"x\"","unmapped":["dtype","tp"]})", own(preview)},
      {[&] { std::string o; write_rank_prepare(o, refused); return o; }(),
       head + R"("prepared":false,"reason":"image missing"})", own(refused)},
      {[&] { std::string o; write_rank_started(o, head_rank); return o; }(),
       head + R"("container":"nimbrel-r","endpoint":"http://10.0.0.1:8000"})", own(head_rank)},
      {[&] { std::string o; write_rank_started(o, other_rank); return o; }(), head + R"("container":"nimbrel-r","endpoint":null})",
       own(other_rank)},
  };
  for (const auto& c : cases) {
    // The literal pins the member names and their order, and the next check ties the streamed row
    // to its tree form.
    EXPECT_EQ(c.written, c.json);
    EXPECT_EQ(c.written, c.tree);
  }
}

}  // namespace
}  // namespace nimbrel::protocol::msg
