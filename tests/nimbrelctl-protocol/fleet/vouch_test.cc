/*
 * Checks the JSON and debug forms of a peer record that carries a node id, a name, addresses and
 * optional vitals. The cases start from one valid text made by peer_text and then add, remove or
 * damage a single piece, so a refusal can be traced to that piece.
 */
#include "nimbrelctl-protocol/fleet/vouch.h"

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/record_json_support.h"

namespace nimbrel::protocol {
namespace {

using testing::read_text;
using testing::refusal;
using testing::written;

const std::string kNode(64, 'c');

// Extra members go directly before the closing brace, so they must be empty or start with a comma.
// The \t in the raw string is a JSON escape that becomes a tab only when read.
std::string peer_text(std::string_view extra_members) {
  return R"({"node":")" + kNode +
         R"(","name":"  spark-2\t","can_launch":true,"accelerator":"NVIDIA GB10","os":"linux",)"
         R"("addresses":[{"iface":"eth0","addr":"10.0.0.3","class":"roce","rdma":true}],"link":"roce","reachable":true)" +
         std::string(extra_members) + "}";
}

TEST(VouchedPeerJson, ReadsWithoutVitalsAndIgnoresUnknownMembers) {
  auto p = read_text(peer_text(R"(,"future":{"nested":[1,{"x":null}]})"), read_vouched_peer);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->node.to_string(), kNode);
  EXPECT_EQ(p->name.str(), "spark-2");  // cleaned on the way in
  EXPECT_EQ(p->addresses.size(), 1u);
  EXPECT_EQ(p->addresses[0].link_class, LinkClass::Roce);
  EXPECT_EQ(p->link, LinkClass::Roce);
  EXPECT_EQ(p->vitals, std::nullopt);
  EXPECT_EQ(p->vitals_age_s, std::nullopt);

  // An explicit null and a missing member must read as the same record.
  auto nulls = read_text(peer_text(R"(,"vitals":null,"vitals_age_s":null)"), read_vouched_peer);
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(*nulls, *p);
}

TEST(VouchedPeerJson, RoundTripsWithVitals) {
  VouchedPeer p = *read_text(peer_text(""), read_vouched_peer);
  NodeVitals vitals;
  vitals.accelerator_util = Metric::reading(3);
  vitals.docker_ok = true;
  vitals.agent_uptime_s = 12;
  p.vitals = vitals;
  p.vitals_age_s = 4;
  const std::string text = written(p);
  EXPECT_EQ(text.substr(0, 9), R"({"node":")");
  EXPECT_NE(text.find(R"("link":"roce","reachable":true,"vitals":{"accelerator_util")"), std::string::npos) << text;
  // These 17 characters are the last member and the closing brace, which shows that vitals_age_s
  // is written last.
  EXPECT_EQ(text.substr(text.size() - 17), R"("vitals_age_s":4})");
  auto back = read_text(text, read_vouched_peer);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

TEST(VouchedPeerJson, Refusals) {
  std::string bad_node = peer_text("");
  // Damages the sixth digit but keeps the length at 64, so the length check passes and the message
  // names byte 5.
  bad_node.replace(bad_node.find(kNode) + 5, 1, "z");
  EXPECT_EQ(refusal(bad_node, read_vouched_peer), "a node id is hexadecimal; byte 5 is not");
  std::string no_reachable = peer_text("");
  no_reachable.replace(no_reachable.find(R"(,"reachable":true)"), 17, "");
  EXPECT_EQ(refusal(no_reachable, read_vouched_peer), "missing field `reachable`");
  EXPECT_EQ(refusal(peer_text(R"(,"vitals_age_s":-1)"), read_vouched_peer),
            "invalid value: integer `-1`, expected u64");
  // Node, name and can_launch fill positions 0 to 2; accelerator at position 3 is the first one
  // missing, hence length 3.
  EXPECT_EQ(refusal(R"([")" + kNode + R"(","a",true])", read_vouched_peer),
            "invalid length 3, expected struct VouchedPeer with 10 elements");
}

TEST(VouchedPeerJson, Debug) {
  VouchedPeer p;
  p.name = DisplayName("b");
  EXPECT_EQ(debug(p).substr(0, 21), "VouchedPeer { node: N");
  EXPECT_NE(debug(p).find(R"(name: DisplayName("b"), can_launch: false, accelerator: "", os: "", addresses: [], )"
                          R"(link: Unverified, reachable: false, vitals: None, vitals_age_s: None })"),
            std::string::npos)
      << debug(p);
}

}  // namespace
}  // namespace nimbrel::protocol
