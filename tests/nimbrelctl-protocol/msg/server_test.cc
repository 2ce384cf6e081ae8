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

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Records of the protocol library appear inside messages in their own form.
template <class T>
std::string own(const T& record) {
  return json::write(to_json(record));
}

SettingSpec spec() {
  return SettingSpec{"port", Bound(Bound::Int{1, 65535}), "Port", "Serving port", std::nullopt, Group::Server, false,
                     false};
}
RecipeInfo recipe_info() { return RecipeInfo{recipe("r"), "org/m", 1, true, std::nullopt, {}}; }
const std::string kInfo = R"({"id":"r","model":"org/m","nodes":1,"runnable":true,"reason":null,"defaults":{}})";

NodeDescriptor descriptor() {
  NodeDescriptor d;
  d.id = node(kA);
  d.name = DisplayName("spark-1");
  d.agent_version = "0.4.0";
  return d;
}

struct Golden {
  std::string name;
  ServerMsg msg;
  std::string json;
  friend void PrintTo(const Golden& c, std::ostream* os) { *os << c.json; }
};

class ServerMsgGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(ServerMsgGolden, WritesExactly) { EXPECT_EQ(write_server_msg(GetParam().msg), GetParam().json); }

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
        Golden{"welcome", welcome(), R"({"type":"welcome","protocol_min":4,"protocol_max":4,"agent_version":")" + std::string(kVersion) + R"("})"},
        Golden{"ready", {S::Ready{4, {spec()}, {recipe_info()}, true, std::nullopt}},
               R"({"type":"ready","protocol_version":4,"schema":[)" + own(spec()) + R"(],"recipes":[)" + kInfo +
                   R"(],"can_launch":true,"can_launch_reason":null})"},
        Golden{"ready_client_mode", {S::Ready{4, {}, {}, false, "client mode"}},
               R"({"type":"ready","protocol_version":4,"schema":[],"recipes":[],"can_launch":false,)"
               R"("can_launch_reason":"client mode"})"},
        Golden{"recipes_local", {S::Recipes{1, {recipe_info()}, {}, {}}},
               R"({"type":"recipes","id":1,"recipes":[)" + kInfo + R"(],"on":null,"via":null})"},
        Golden{"recipes_direct", {S::Recipes{1, {}, node(kB), {}}},
               R"({"type":"recipes","id":1,"recipes":[],"on":")" + kB + R"(","via":null})"},
        Golden{"recipes_vouched", {S::Recipes{1, {}, node(kB), node(kC)}},
               R"({"type":"recipes","id":1,"recipes":[],"on":")" + kB + R"(","via":")" + kC + R"("})"},
        Golden{"preview", {S::Preview{2, "docker run --rm 'a b'", {"k"}, {}, {}}},
               R"({"type":"preview","id":2,"command":"docker run --rm 'a b'","unapplied":["k"],"on":null,"via":null})"},
        Golden{"started", {S::Started{3, recipe("r"), "nimbrel-r", "http://localhost:8000/v1", {}, {}}},
               R"({"type":"started","id":3,"recipe":"r","container":"nimbrel-r","endpoint":"http://localhost:8000/v1",)"
               R"("on":null,"via":null})"},
        Golden{"status", {S::Status{4, {RunningLaunch{"x", std::nullopt, "Up"}}, {}, {}}},
               R"({"type":"status","id":4,"running":[{"container":"x","recipe":null,"status":"Up"}],"on":null,"via":null})"},
        Golden{"stopped", {S::Stopped{5, recipe("r"), node(kB), {}}},
               R"({"type":"stopped","id":5,"recipe":"r","on":")" + kB + R"(","via":null})"},
        Golden{"nodes", {S::Nodes{6, {descriptor()}}},
               R"({"type":"nodes","id":6,"nodes":[)" + own(descriptor()) + "]}"},
        Golden{"fleet_event", {S::FleetEvent{{FleetEvent::NodeGone{node(kA)}}}},
               R"({"type":"fleet_event","event":{"change":"node_gone","node":")" + kA + R"("}})"},
        Golden{"pair_at_failed", {S::PairAtResult{7, {}, "", "", false, {}, "connection refused"}},
               R"({"type":"pair_at_result","id":7,"node":null,"name":"","address":"","exchanged":false,)"
               R"("verification":null,"detail":"connection refused"})"},
        Golden{"pair_result", {S::PairResult{8, node(kA), true, "1234", ""}},
               R"({"type":"pair_result","id":8,"node":")" + kA + R"(","exchanged":true,"verification":"1234","detail":""})"},
        Golden{"pair_decision", {S::PairDecision{9, node(kA), false, "no exchange was waiting"}},
               R"({"type":"pair_decision","id":9,"node":")" + kA +
                   R"(","trusted":false,"detail":"no exchange was waiting"})"},
        Golden{"join_minted", {S::JoinInvitation{10, "ABCD-EFGH", {"10.0.0.2", "fe80::1"}, 600}},
               R"({"type":"join_invitation","id":10,"code":"ABCD-EFGH","addresses":["10.0.0.2","fe80::1"],"expires_in_s":600})"},
        Golden{"join_revoked", {S::JoinInvitation{11, {}, {}, 0}},
               R"({"type":"join_invitation","id":11,"code":null,"addresses":[],"expires_in_s":0})"},
        Golden{"cluster_preview",
               {S::ClusterPreview{12, {RankPreview{node(kA), DisplayName("a"), 0, "10.0.0.1", "docker run", {}}}, {}}},
               R"({"type":"cluster_preview","id":12,"ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"master_addr":"10.0.0.1","command":"docker run","unmapped":[]}],)"
                   R"("link_warning":null})"},
        Golden{"cluster_aborted", {S::ClusterPrepared{13, "0f", {}, false}},
               R"({"type":"cluster_prepared","id":13,"epoch":"0f","ranks":[],"may_commit":false})"},
        Golden{"cluster_prepared",
               {S::ClusterPrepared{14, "0f", {RankPrepare{node(kA), DisplayName("a"), 0, true, ""},
                                              RankPrepare{node(kB), DisplayName("b"), 1, false, "busy"}}, false}},
               R"({"type":"cluster_prepared","id":14,"epoch":"0f","ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"prepared":true,"reason":""},{"node":")" + kB +
                   R"(","name":"b","rank":1,"prepared":false,"reason":"busy"}],"may_commit":false})"},
        Golden{"cluster_started",
               {S::ClusterStarted{15, "0f", {RankStarted{node(kA), DisplayName("a"), 0, "nimbrel-r-0",
                                                         "http://10.0.0.1:8000"},
                                             RankStarted{node(kB), DisplayName("b"), 1, "nimbrel-r-1", {}}}}},
               R"({"type":"cluster_started","id":15,"epoch":"0f","ranks":[{"node":")" + kA +
                   R"(","name":"a","rank":0,"container":"nimbrel-r-0","endpoint":"http://10.0.0.1:8000"},{"node":")" +
                   kB + R"(","name":"b","rank":1,"container":"nimbrel-r-1","endpoint":null}]})"},
        Golden{"cluster_stopped", {S::ClusterStopped{16, {}}}, R"({"type":"cluster_stopped","id":16,"ranks":[]})"},
        Golden{"stats_nan", {S::Stats{17, recipe("r"), nan_rates(), {}, {}}},
               R"({"type":"stats","id":17,"recipe":"r","stats":{"requests_total":5.0,"requests_active":null,)"
               R"("decode_tokens_per_s":null,"prompt_tokens_per_s":null,"ttft_p50_s":null,"ttft_p90_s":null,)"
               R"("accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,"osl_mean":null,"window_s":null},)"
               R"("on":null,"via":null})"},
        Golden{"logs", {S::Logs{18, recipe("r"), "nimbrel-r", {"line \"1\"", "\x1f\x7f\xc3\xa9"}, false, {}, {}}},
               R"({"type":"logs","id":18,"recipe":"r","container":"nimbrel-r","lines":["line \"1\"",)"
               "\"\\u001f\x7f\xc3\xa9\"],\"running\":false,\"on\":null,\"via\":null}"},
        Golden{"error_binary_frame", {S::Error{{}, {AgentError::InvalidMessage{"binary frames are not accepted"}}}},
               R"({"type":"error","id":null,"error":{"code":"invalid_message","detail":"binary frames are not accepted"}})"},
        Golden{"error_hello_refused", {S::Error{{}, {AgentError::UnsupportedProtocol{4, 4, 3}}}},
               R"({"type":"error","id":null,"error":{"code":"unsupported_protocol","min":4,"max":4,"requested":3}})"},
        Golden{"error_of_request", {S::Error{19, {AgentError::UnknownRecipe{"nope"}}}},
               R"({"type":"error","id":19,"error":{"code":"unknown_recipe","recipe":"nope"}})"}),
    [](const auto& p) { return p.param.name; });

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
    write_fleet_event(out, c.event);
    EXPECT_EQ(out, c.json);
  }
  EXPECT_NE(own(d).find(R"("vitals":null)"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::protocol::msg
