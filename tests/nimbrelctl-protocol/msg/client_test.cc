/*
 * Checks how text from a client is read into a `ClientMsg`, and which message comes back when it
 * cannot be. The order of the reading steps shows in the errors: a bad tag is reported with line
 * and column, a bad body field without a position, and trailing characters only once the body has
 * been accepted. Two tables cover accepted and rejected texts, and separate tests cover nesting
 * depth and the number given to each type name. Messages are compared whole, except the nesting
 * error, whose column is left open.
 */
#include "nimbrelctl-protocol/msg/client.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/msg/msg_testing.h"
#include "tests/support/case_names.h"

namespace nimbrel::protocol::msg {
namespace {

using namespace fixtures;

using C = ClientMsg;

// Both spellings must give the same node id: the tables send the upper-case one and expect the id
// built from the lower-case one.
const std::string kHexLower(64, 'a');
const std::string kHexUpper(64, 'A');


struct Good {
  std::string text;
  ClientMsg want;
  friend void PrintTo(const Good& c, std::ostream* os) { *os << c.text; }
};

class ClientMsgReads : public ::testing::TestWithParam<Good> {};

TEST_P(ClientMsgReads, AsGiven) {
  auto got = read_client_msg(GetParam().text);
  // On failure this prints the reader's own message and leaves the test before `*got` is touched.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, GetParam().want);
}

// Each of the 22 kinds is read at least once. Repeats depend on the place: a key repeated inside
// `settings` keeps its last value, so `a` becomes `"two"`, while a repeated unknown member is
// skipped. `on` is checked only by kinds that have it, so `list_nodes` ignores `"zz"`. The ids
// include 0 and 4294967295, both ends of u32. A missing `allow_control` reads as false. Contents
// are not judged here: a node listed twice stays twice, and an empty epoch or zero `lines` is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientMsgReads,
    ::testing::Values(
        // The tag anywhere, `on` null or missing, object or array form.
        Good{R"({"type":"status","id":7})", {C::Status{7, {}}}},
        Good{R"({"id":7,"type":"status","on":null})", {C::Status{7, {}}}},
        Good{R"(["status",7])", {C::Status{7, {}}}},
        Good{" {\"type\":\"status\",\"id\":7} \r\n\t", {C::Status{7, {}}}},
        // Member names spelt with escapes match like plain ones.
        Good{R"({"\u0074ype":"status","i\u0064":7})", {C::Status{7, {}}}},
        // Unknown members of any value, even twice, and `on` on a kind without it.
        Good{R"({"type":"list_nodes","extra":[{"a":[1,{}]}],"id":0,"on":"zz","extra":null})", {C::ListNodes{0}}},
        Good{R"({"type":"list_recipes","id":4294967295,"on":")" + kHexUpper + R"("})",
             {C::ListRecipes{4294967295u, node(kHexLower)}}},
        Good{R"(["hello",4,"tok"])", {C::Hello{4, "tok"}}},
        // Defaulted `settings` and `on`, in both forms.
        Good{R"({"type":"preview","id":1,"recipe":"abc"})", {C::Preview{1, recipe("abc"), {}, {}}}},
        Good{R"(["preview",1,"abc"])", {C::Preview{1, recipe("abc"), {}, {}}}},
        Good{R"({"type":"launch","recipe":"m.2","settings":{"b":true,"a":1,"a":"two"},"id":2,"on":")" + kHexLower +
                 R"("})",
             {C::Launch{2, recipe("m.2"), {{"a", SettingValue("two")}, {"b", SettingValue(true)}}, node(kHexLower)}}},
        Good{R"(["stop",3,"r",null])", {C::Stop{3, recipe("r"), {}}}},
        Good{R"({"id":3,"on":null,"recipe":"r","type":"stop"})", {C::Stop{3, recipe("r"), {}}}},
        Good{R"({"type":"watch_fleet","id":1,"vitals":false})", {C::WatchFleet{1, false}}},
        Good{R"({"type":"pair_peer","id":1,"node":")" + kHexUpper + R"(","code":"1234-5678"})",
             {C::PairPeer{1, node(kHexLower), "1234-5678"}}},
        Good{R"({"type":"pair_peer_at","id":1,"target":"10.0.0.2:34334","code":"x"})",
             {C::PairPeerAt{1, "10.0.0.2:34334", "x"}}},
        Good{R"({"type":"mint_join_code","id":3})", {C::MintJoinCode{3, false}}},
        Good{R"(["confirm_pairing",3,")" + kHexLower + R"("])", {C::ConfirmPairing{3, node(kHexLower), false}}},
        Good{R"({"type":"confirm_pairing","id":3,"node":")" + kHexLower + R"(","allow_control":true})",
             {C::ConfirmPairing{3, node(kHexLower), true}}},
        Good{R"({"type":"reject_pairing","id":4,"node":")" + kHexLower + R"("})", {C::RejectPairing{4, node(kHexLower)}}},
        Good{R"({"type":"revoke_join_code","id":5})", {C::RevokeJoinCode{5}}},
        Good{R"({"type":"unpair_peer","id":6,"node":")" + kHexLower + R"("})", {C::UnpairPeer{6, node(kHexLower)}}},
        // Nodes as given: empty, repeated, head not among them.
        Good{R"({"type":"preview_cluster","id":1,"recipe":"r","nodes":[],"head":")" + kHexLower +
                 R"(","settings":{}})",
             {C::PreviewCluster{1, recipe("r"), {}, node(kHexLower), {}}}},
        Good{R"({"type":"prepare_cluster","id":1,"recipe":"r","nodes":[")" + kHexLower + R"(",")" + kHexUpper +
                 R"("],"head":")" + std::string(64, '0') + R"(","settings":{"x":1.5}})",
             {C::PrepareCluster{1, recipe("r"), {node(kHexLower), node(kHexLower)}, node(std::string(64, '0')),
                                {{"x", SettingValue(1.5)}}}}},
        Good{R"({"type":"commit_cluster","id":1,"epoch":"00ff"})", {C::CommitCluster{1, "00ff"}}},
        Good{R"({"type":"abort_cluster","id":1,"epoch":""})", {C::AbortCluster{1, ""}}},
        Good{R"(["stop_cluster",8])", {C::StopCluster{8}}},
        Good{R"({"type":"launch_stats","id":1,"recipe":"r"})", {C::LaunchStats{1, recipe("r"), {}}}},
        Good{R"({"type":"launch_logs","id":1,"recipe":"r","lines":0})", {C::LaunchLogs{1, recipe("r"), 0, {}}}}),
    nimbrel::testing::NameBy<&Good::text>{});

struct BadClient {
  std::string text;
  std::string error;  // the whole text the website is told
  friend void PrintTo(const BadClient& c, std::ostream* os) { *os << c.text; }
};

// Leaving out a defaulted field is not the same as sending `null`: `on` takes both, but `settings`
// and `allow_control` reject `null`. Defaults also belong to the kind, since `preview` may omit
// `settings` and `preview_cluster` may not.
class ClientMsgRefuses : public ::testing::TestWithParam<BadClient> {};

TEST_P(ClientMsgRefuses, WithTheExactText) {
  auto got = read_client_msg(GetParam().text);
  // `error()` below needs a failed result, so a text that was accepted ends the test here and is
  // printed.
  ASSERT_FALSE(got) << GetParam().text;
  EXPECT_EQ(got.error().text(), GetParam().error);
}

// The names stand in the order of their kind numbers, from `hello` at 0 to `status` at 21, so a
// new or moved kind changes this text as well as the numbers checked at the end. It holds no
// position, because one user appends line and column and another does not.
const std::string kKinds =
    "one of `hello`, `list_recipes`, `preview`, `launch`, `stop`, `list_nodes`, `watch_fleet`, `pair_peer`, "
    "`pair_peer_at`, `mint_join_code`, `confirm_pairing`, `reject_pairing`, `revoke_join_code`, `unpair_peer`, "
    "`preview_cluster`, `prepare_cluster`, `commit_cluster`, `abort_cluster`, `stop_cluster`, `launch_stats`, "
    "`launch_logs`, `status`";

// Columns count from one. In `{"type":"Status"` the value fills columns 9 to 16, so the error says
// 16. A short array reports the index of the first required field missing: `["preview",1]` has
// `id` at 0 and lacks `recipe` at 1. A long one reports how many elements followed the tag. The
// node id with a `g` is 6 + 58 = 64 characters, so it passes the length check and fails at byte 5,
// counted from zero. Unlike the `AgentError` tag, `type` may not be a number.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientMsgRefuses,
    ::testing::Values(
        // Array forms too short and too long: the body's errors carry no position.
        BadClient{R"(["hello",4])", "invalid length 1, expected struct variant ClientMsg::Hello with 2 elements"},
        BadClient{R"(["hello",4,"t",5])", "invalid length 3, expected 2 elements in sequence"},
        BadClient{R"(["status"])", "invalid length 0, expected struct variant ClientMsg::Status with 2 elements"},
        BadClient{R"(["preview",1])", "invalid length 1, expected struct variant ClientMsg::Preview with 4 elements"},
        BadClient{R"(["list_nodes",1,2])", "invalid length 2, expected 1 element in sequence"},
        BadClient{R"(["list_nodes"])", "invalid length 0, expected struct variant ClientMsg::ListNodes with 1 element"},
        // Missing fields: the first in field order.
        BadClient{R"({"type":"status"})", "missing field `id`"},
        BadClient{R"({"type":"pair_peer","id":1})", "missing field `node`"},
        BadClient{R"({"type":"watch_fleet","id":1})", "missing field `vitals`"},
        BadClient{R"({"type":"preview_cluster","id":1,"recipe":"r","nodes":[],"head":")" + kHexLower + R"("})",
            "missing field `settings`"},
        // The tag step: positions follow.
        BadClient{"{}", "missing field `type` at line 1 column 2"},
        BadClient{"[]", "missing field `type` at line 1 column 2"},
        BadClient{R"({"type":"Status","id":1})", "unknown variant `Status`, expected " + kKinds + " at line 1 column 16"},
        BadClient{R"({"type":"hi"})", "unknown variant `hi`, expected " + kKinds + " at line 1 column 12"},
        BadClient{R"({"type":0,"id":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        BadClient{R"("status")",
            "invalid type: string \"status\", expected internally tagged enum ClientMsg at line 1 column 8"},
        BadClient{R"({"type":"status","type":"status","id":1})", "duplicate field `type` at line 1 column 23"},
        BadClient{"", "EOF while parsing a value at line 1 column 0"},
        // Field values.
        BadClient{R"({"type":"status","id":-1})", "invalid value: integer `-1`, expected u32"},
        BadClient{R"({"type":"status","id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        BadClient{R"({"type":"status","id":1.0})", "invalid type: floating point `1.0`, expected u32"},
        BadClient{R"({"type":"status","id":1,"id":2})", "duplicate field `id`"},
        BadClient{R"({"type":"preview","id":1,"recipe":"r","settings":null})",
            "invalid type: unit value, expected a map"},
        BadClient{R"({"type":"preview_cluster","id":1,"recipe":"r","nodes":[],"head":")" + kHexLower +
                R"(","settings":null})",
            "invalid type: unit value, expected a map"},
        BadClient{R"({"type":"launch","id":1,"recipe":"r","settings":{"k":[1]}})",
            "data did not match any variant of untagged enum SettingValue"},
        BadClient{R"({"type":"mint_join_code","id":1,"allow_control":null})",
            "invalid type: unit value, expected a boolean"},
        BadClient{R"({"type":"pair_peer","id":1,"node":")" + std::string(63, 'a') + R"(","code":"1"})",
            "a node id is 64 hex characters, got 63"},
        BadClient{R"({"type":"pair_peer","id":1,"node":")" + std::string(65, 'a') + R"(","code":"1"})",
            "a node id is 64 hex characters, got 65"},
        BadClient{R"({"type":"unpair_peer","id":1,"node":"aaaaag)" + std::string(58, 'a') + R"("})",
            "a node id is hexadecimal; byte 5 is not"},
        BadClient{R"({"type":"status","id":1,"on":5})", "invalid type: integer `5`, expected a string"},
        BadClient{R"({"type":"stop","id":1,"recipe":"Abc"})",
            "recipe id contains a character that is not [a-z0-9.-]: 'A'"},
        BadClient{R"({"type":"preview_cluster","id":1,"recipe":"r","nodes":[1],"head":")" + kHexLower +
                R"(","settings":{}})",
            "invalid type: integer `1`, expected a string"},
        // A body error is reported before trailing characters are looked at.
        BadClient{R"({"type":"status"} x)", "missing field `id`"},
        BadClient{R"({"type":"status","id":1} x)", "trailing characters at line 1 column 26"},
        BadClient{R"({"type":"status","id":1}{})", "trailing characters at line 1 column 25"}),
    nimbrel::testing::NameBy<&BadClient::text>{});

// An unknown member is dropped from the result, yet its nesting still counts towards the limit.
TEST(ClientMsgNesting, TheNestingLimitIsTheParsers) {
  // The object is the first level and the brackets supply the other `depth - 1`, so `nested(127)`
  // holds 126 arrays.
  auto nested = [](int depth) {
    // `type` first, then an unknown member holding the rest of the depth.
    return R"({"type":"status","id":1,"x":)" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
  };
  // 127 levels is the deepest text accepted; one more bracket pair must fail.
  auto deep = read_client_msg(nested(127));
  ASSERT_TRUE(deep) << deep.error().text();
  auto too_deep = read_client_msg(nested(128));
  ASSERT_FALSE(too_deep);
  // Only the start is compared, so the test does not depend on the column where the parser stops.
  EXPECT_TRUE(too_deep.error().text().starts_with("recursion limit exceeded at line 1 column "))
      << too_deep.error().text();
}

TEST(ClientMsgType, NamesMapToKindsExactly) {
  EXPECT_EQ(read_client_msg_type("hello").value(), 0u);
  EXPECT_EQ(read_client_msg_type("status").value(), 21u);
  // `pair_peer` is number 7 and a prefix of this name, so 8 shows that the whole name decides.
  EXPECT_EQ(read_client_msg_type("pair_peer_at").value(), 8u);
  auto bad = read_client_msg_type("Status");
  ASSERT_FALSE(bad);
  // Matching is case-sensitive. Called directly, this reader gets a bare name with no surrounding
  // text, so its message ends without the line and column that `read_client_msg` reports for the
  // same name.
  EXPECT_EQ(bad.error().text(), "unknown variant `Status`, expected " + kKinds);
}

}  // namespace
}  // namespace nimbrel::protocol::msg
