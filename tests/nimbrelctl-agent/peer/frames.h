/*
 * Builds the samples from one another: the id strings go through node() into the assignment and
 * the vouched peer, which also takes address() and vitals(), and full_hello() nests that peer. A
 * changed value therefore shows up in the samples built on it. kAssignmentJson is separate text
 * and has to be changed together with assignment().
 */
#pragma once
// Sample values the peer-channel tests share: ids, a rank assignment with
// its JSON text, vitals, a vouched peer, control messages.
#include <string>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/peer/wire.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/fleet/vouch.h"
#include "nimbrelctl-protocol/msg/control.h"

namespace nimbrel::agent::peer::fixtures {

inline const std::string kA(64, 'a');
// 16 characters and 48 more make 64, the same length as kA.
inline const std::string kB = "0123456789abcdef" + std::string(48, 'b');
inline const std::string kEpoch = "00112233445566778899aabbccddeeff";

// The parse result is unwrapped unchecked, so hex must be text that NodeId accepts, as kA and kB
// are.
inline protocol::NodeId node(const std::string& hex) { return protocol::NodeId::parse(hex).value(); }

inline cluster::RankAssignment assignment() {
  cluster::RankAssignment a;
  a.node = node(kB);
  a.rank = 1;
  a.world_size = 2;
  a.master_addr = "10.0.0.1";
  a.master_port = 29500;
  a.recipe = "qwen";
  a.recipe_hash = "h1";
  // Here b comes before a, but in kAssignmentJson after it, so a comparison with that text also
  // checks that settings are written in key order.
  a.settings = {{"b", protocol::SettingValue(2)}, {"a", protocol::SettingValue(true)}};
  return a;
}

// assignment() as it is written.
inline const std::string kAssignmentJson =
    R"({"node":")" + kB +
    R"(","rank":1,"world_size":2,"master_addr":"10.0.0.1","master_port":29500,"recipe":"qwen","recipe_hash":"h1",)"
    R"("settings":{"a":true,"b":2}})";

inline protocol::NodeAddress address() {
  protocol::NodeAddress a;
  a.iface = "enp1s0";
  a.addr = "192.168.1.20";
  a.prefix_len = 24;
  a.link_class = protocol::LinkClass::Ethernet;
  a.speed_mbps = 10000;
  a.rdma = false;
  return a;
}

inline protocol::NodeVitals vitals() {
  protocol::NodeVitals v;
  v.accelerator_util = protocol::Metric::reading(71.5);
  v.sm_clock_mhz = protocol::Metric::unsupported();
  v.sm_clock_healthy_mhz = 2400;
  v.memory_total_bytes = protocol::Metric::reading(1.28e11);
  v.docker_ok = true;
  v.agent_uptime_s = 42;
  return v;
}

inline protocol::VouchedPeer vouched() {
  protocol::VouchedPeer p;
  p.node = node(kA);
  p.name = protocol::DisplayName("spark-2");
  p.can_launch = true;
  p.accelerator = "GB10";
  p.os = "linux";
  p.addresses = {address()};
  p.link = protocol::LinkClass::Roce;
  p.reachable = true;
  p.vitals = vitals();
  p.vitals_age_s = 3;
  return p;
}

inline PeerFrame::Hello full_hello() {
  // The quotes inside the name must be escaped in JSON, so a round trip of this frame covers
  // escaping too.
  return PeerFrame::Hello{1, "spark \"one\"", true, "GB10", "linux", {address()}, 2, std::vector{vouched()}};
}

inline protocol::msg::ControlReq stop_req() {
  return {protocol::msg::ControlReq::Stop{protocol::RecipeId::parse("qwen").value()}};
}

inline protocol::msg::ControlRep refused_rep() {
  return {protocol::msg::ControlRep::Refused{node(kA), {protocol::msg::AgentError::NotPaired{}}}};
}

}  // namespace nimbrel::agent::peer::fixtures
