/*
 * Pins the JSON text of control requests and replies, the error text of refused input, and the
 * debug rendering. The golden tables pair a value with its exact text: the value is written and
 * compared, then that same text is read back and compared with the value. Other tables feed the
 * readers array forms, numeric tags and reordered members, or texts that must fail. Reading goes
 * through read_text, which parses first and passes a parse error on, so an expected error may come
 * from either stage.
 */
#include "nimbrelctl-protocol/msg/control.h"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/msg/msg_testing.h"
#include "tests/support/case_names.h"

namespace nimbrel::protocol::msg {
namespace {

using namespace fixtures;

using Q = ControlReq;
using P = ControlRep;


struct ReqGolden {
  ControlReq value;
  std::string json;
  // GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without a
  // printer it would fall back to dumping the object's bytes.
  friend void PrintTo(const ReqGolden& c, std::ostream* os) { *os << c.json; }
};

class ControlReqGolden : public ::testing::TestWithParam<ReqGolden> {};

// Reading starts from the golden text and not from the writer's output, so a mistake shared by
// writer and reader cannot cancel itself out. A wrong text still lets the reading be checked.
TEST_P(ControlReqGolden, WritesExactlyAndReadsBack) {
  EXPECT_EQ(written(write_control_req, GetParam().value), GetParam().json);
  auto back = read_text(read_control_req, GetParam().json);
  // The assertion has to stop the test here, because the next line dereferences the result and a
  // failed one holds no request.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, GetParam().value);
}

// Covers the seven request kinds. The launch row lists setting b before a and expects a first, so
// settings come out in key order, and the integer 2 stays "2" while 0.5 keeps its fraction. The
// logs row uses 4294967295, the largest u32; one more is refused in the ControlRefuses table.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ControlReqGolden,
    ::testing::Values(ReqGolden{{Q::ListRecipes{}}, R"({"type":"list_recipes"})"},
                      ReqGolden{{Q::Preview{recipe("p"), {}}}, R"({"type":"preview","recipe":"p","settings":{}})"},
                      ReqGolden{{Q::Launch{recipe("l"), {{"b", SettingValue(2)}, {"a", SettingValue(0.5)}}}},
                                R"({"type":"launch","recipe":"l","settings":{"a":0.5,"b":2}})"},
                      ReqGolden{{Q::Stop{recipe("s")}}, R"({"type":"stop","recipe":"s"})"},
                      ReqGolden{{Q::Status{}}, R"({"type":"status"})"},
                      ReqGolden{{Q::Stats{recipe("t")}}, R"({"type":"stats","recipe":"t"})"},
                      ReqGolden{{Q::Logs{recipe("g"), 4294967295u}}, R"({"type":"logs","recipe":"g","lines":4294967295})"}),
    nimbrel::testing::NameBy<&ReqGolden::json>{});

// Sets three of the eleven readings, so the stats row also shows the other eight as null. The
// double 12.0 keeps its ".0" and 1e16 becomes 1e+16 in JSON.
LaunchReading sample() {
  LaunchReading r;
  r.requests_total = 12.0;
  r.decode_tokens_per_s = 0.25;
  r.window_s = 1e16;
  return r;
}

struct RepGolden {
  ControlRep value;
  std::string json;
  friend void PrintTo(const RepGolden& c, std::ostream* os) { *os << c.json; }
};

class ControlRepGolden : public ::testing::TestWithParam<RepGolden> {};

// Same two-way check as for requests, through the reply writer and reader.
TEST_P(ControlRepGolden, WritesExactlyAndReadsBack) {
  EXPECT_EQ(written(write_control_rep, GetParam().value), GetParam().json);
  auto back = read_text(read_control_rep, GetParam().json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, GetParam().value);
}

// Covers the eight reply kinds, with started twice because an absent endpoint is written as null
// and not left out. Lists keep their given order, as k1 before k0 shows, unlike the sorted
// settings. An empty log line survives as "". In the refused row the reply is tagged by "type" but
// the nested error by "code".
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ControlRepGolden,
    ::testing::Values(
        RepGolden{{P::Recipes{{RecipeInfo{recipe("a"), "org/m", 2, false, "needs 2 nodes", {{"port", SettingValue(8000)}}}}}},
                  R"({"type":"recipes","recipes":[{"id":"a","model":"org/m","nodes":2,"runnable":false,)"
                  R"("reason":"needs 2 nodes","defaults":{"port":8000}}]})"},
        RepGolden{{P::Previewed{"docker run x", {"k1", "k0"}}},
                  R"({"type":"previewed","command":"docker run x","unapplied":["k1","k0"]})"},
        RepGolden{{P::Started{recipe("s"), "nimbrel-s", std::nullopt}},
                  R"({"type":"started","recipe":"s","container":"nimbrel-s","endpoint":null})"},
        RepGolden{{P::Started{recipe("s"), "nimbrel-s", "http://localhost:8000/v1"}},
                  R"({"type":"started","recipe":"s","container":"nimbrel-s","endpoint":"http://localhost:8000/v1"})"},
        RepGolden{{P::Stopped{recipe("s")}}, R"({"type":"stopped","recipe":"s"})"},
        RepGolden{{P::Status{{RunningLaunch{"nimbrel-s", recipe("s"), "Up 2 minutes"}}}},
                  R"({"type":"status","running":[{"container":"nimbrel-s","recipe":"s","status":"Up 2 minutes"}]})"},
        RepGolden{{P::Stats{recipe("s"), sample()}},
                  R"({"type":"stats","recipe":"s","stats":{"requests_total":12.0,"requests_active":null,)"
                  R"("decode_tokens_per_s":0.25,"prompt_tokens_per_s":null,"ttft_p50_s":null,"ttft_p90_s":null,)"
                  R"("accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,"osl_mean":null,"window_s":1e+16}})"},
        RepGolden{{P::Logs{recipe("s"), "nimbrel-s", {"a", ""}, true}},
                  R"({"type":"logs","recipe":"s","container":"nimbrel-s","lines":["a",""],"running":true})"},
        RepGolden{{P::Refused{node(kA), AgentError{AgentError::ControlRefused{node(kA), "not granted"}}}},
                  R"({"type":"refused","by":")" + kA + R"(","error":{"code":"control_refused","node":")" + kA +
                      R"(","reason":"not granted"}})"}),
    nimbrel::testing::NameBy<&RepGolden::json>{});

struct ReqOther {
  std::string json;
  ControlReq want;
  friend void PrintTo(const ReqOther& c, std::ostream* os) { *os << c.json; }
};

class ControlReqReads : public ::testing::TestWithParam<ReqOther> {};

TEST_P(ControlReqReads, OtherForms) {
  auto got = read_text(read_control_req, GetParam().json);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, GetParam().want);
}

// A tag may be a zero-based index: 4 is status, counting list_recipes as 0. In an array the tag
// comes first and the fields follow in order. Members a kind does not use are ignored, even when
// ill-typed, as "lines":[1] beside status. Missing settings read as an empty map. A repeated
// settings key keeps its last value, so k ends as true, while a repeated "type" is refused in the
// table further down.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlReqReads,
    ::testing::Values(ReqOther{R"({"type":"status","recipe":"x","lines":[1]})", {Q::Status{}}},
                      ReqOther{R"({"type":4})", {Q::Status{}}},
                      ReqOther{R"([0])", {Q::ListRecipes{}}},
                      ReqOther{R"({"recipe":"p","type":"preview"})", {Q::Preview{recipe("p"), {}}}},
                      ReqOther{R"(["preview","p"])", {Q::Preview{recipe("p"), {}}}},
                      ReqOther{R"(["stop","s"])", {Q::Stop{recipe("s")}}},
                      ReqOther{R"({"type":"launch","recipe":"l","settings":{"k":1,"k":true}})",
                               {Q::Launch{recipe("l"), {{"k", SettingValue(true)}}}}},
                      ReqOther{R"({"type":"logs","recipe":"g","lines":0})", {Q::Logs{recipe("g"), 0}}}),
    nimbrel::testing::NameBy<&ReqOther::json>{});

// The tag comes last here, so the reader cannot rely on meeting it first. Sixty-four 'A's read as
// the same id as kA, and writing gives lowercase back.
TEST(ControlRepReads, RefusedInAnyMemberOrderAndUppercaseBy) {
  auto got = read_text(
      read_control_rep, R"({"error":{"code":"not_paired"},"by":")" + std::string(64, 'A') + R"(","type":"refused"})");
  ASSERT_TRUE(got) << got.error().text();
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside would split the macro argument.
  EXPECT_EQ(*got, (ControlRep{P::Refused{node(kA), AgentError{AgentError::NotPaired{}}}}));
  EXPECT_EQ(written(write_control_rep, *got), R"({"type":"refused","by":")" + kA + R"(","error":{"code":"not_paired"}})");
}

// Counting recipes as 0, index 7 is refused, and the nested error may take the array form as well.
// A missing endpoint reads the same as an explicit null.
TEST(ControlRepReads, IndexSevenIsRefusedAndAnAbsentEndpointIsNone) {
  auto refused = read_text(read_control_rep, R"([7,")" + kA + R"(",["not_ready"]])");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(*refused, (ControlRep{P::Refused{node(kA), AgentError{AgentError::NotReady{}}}}));
  auto started = read_text(read_control_rep, R"({"type":"started","recipe":"s","container":"c"})");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, (ControlRep{P::Started{recipe("s"), "c", std::nullopt}}));
}

struct BadControl {
  // Picks the reader: true for replies, false for requests.
  bool reply;
  std::string json;
  std::string error;
  friend void PrintTo(const BadControl& c, std::ostream* os) { *os << c.json; }
};

class ControlRefuses : public ::testing::TestWithParam<BadControl> {};

// The two readers return different types, so each branch keeps its own result and only the error
// text leaves it. A text that reads successfully ends the test before error() is called.
TEST_P(ControlRefuses, WithTheExactText) {
  std::string text;
  if (GetParam().reply) {
    auto got = read_text(read_control_rep, GetParam().json);
    ASSERT_FALSE(got) << GetParam().json;
    text = got.error().text();
  } else {
    auto got = read_text(read_control_req, GetParam().json);
    ASSERT_FALSE(got) << GetParam().json;
    text = got.error().text();
  }
  EXPECT_EQ(text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlRefuses,
    ::testing::Values(
        BadControl{false, R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        BadControl{true, R"({"type":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        BadControl{false, R"({"type":"Status"})",
            "unknown variant `Status`, expected one of `list_recipes`, `preview`, `launch`, `stop`, `status`, "
            "`stats`, `logs`"},
        BadControl{true, R"({"type":"Status"})",
            "unknown variant `Status`, expected one of `recipes`, `previewed`, `started`, `stopped`, `status`, "
            "`stats`, `logs`, `refused`"},
        BadControl{false, R"({"type":"status","type":"status"})", "duplicate field `type`"},
        BadControl{false, R"("status")", "invalid type: string \"status\", expected internally tagged enum ControlReq"},
        BadControl{true, "null", "invalid type: unit value, expected internally tagged enum ControlRep"},
        BadControl{false, R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
        BadControl{false, R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
        BadControl{false, R"(["list_recipes",{}])", "invalid length 1, expected 0 elements in sequence"},
        BadControl{false, R"(["stop","a","b"])", "invalid length 2, expected 1 element in sequence"},
        BadControl{false, R"(["logs","g"])", "invalid length 1, expected struct variant ControlReq::Logs with 2 elements"},
        BadControl{false, R"({"type":"logs","recipe":"g"})", "missing field `lines`"},
        BadControl{false, R"({"type":"logs","recipe":"g","lines":-1})", "invalid value: integer `-1`, expected u32"},
        BadControl{false, R"({"type":"logs","recipe":"g","lines":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        BadControl{false, R"({"type":"logs","recipe":"g","lines":2.5})", "invalid type: floating point `2.5`, expected u32"},
        BadControl{false, R"({"type":"preview","recipe":"p","settings":null})", "invalid type: unit value, expected a map"},
        BadControl{false, R"({"type":"stop","recipe":".x"})", "recipe id has malformed punctuation: must start with a letter or digit"},
        BadControl{false, R"({"type":"stop","recipe":")" + std::string(65, 'x') + R"("})",
            "recipe id must be 1..=64 characters, got 65"},
        BadControl{true, R"(["started","s","c"])",
            "invalid length 2, expected struct variant ControlRep::Started with 3 elements"},
        BadControl{true, R"({"type":"refused","by":")" + std::string(63, 'a') + R"(","error":{"code":"not_ready"}})",
            "a node id is 64 hex characters, got 63"},
        BadControl{true, R"({"type":"refused","by":")" + kA + R"(","error":{"code":99}})",
            "invalid value: integer `99`, expected variant index 0 <= i < 13"},
        BadControl{true, R"({"type":"recipes","recipes":[{"id":"a"}]})", "missing field `model`"},
        BadControl{true, R"({"type":"status","running":{}})", "invalid type: map, expected a sequence"}),
    nimbrel::testing::NameBy<&BadControl::json>{});

TEST(ControlDebug, RendersRequestsAndReplies) {
  EXPECT_EQ(debug(ControlReq{Q::ListRecipes{}}), "ListRecipes");
  EXPECT_EQ(debug(ControlReq{Q::Launch{recipe("l"), {{"a", SettingValue("x")}, {"b", SettingValue(1.0)}}}}),
            R"(Launch { recipe: RecipeId("l"), settings: {"a": Str("x"), "b": Float(1.0)} })");
  EXPECT_EQ(debug(ControlReq{Q::Logs{recipe("g"), 3}}), R"(Logs { recipe: RecipeId("g"), lines: 3 })");
  EXPECT_EQ(debug(ControlRep{P::Started{recipe("s"), "c\n", std::nullopt}}),
            R"(Started { recipe: RecipeId("s"), container: "c\n", endpoint: None })");
  EXPECT_EQ(debug(ControlRep{P::Logs{recipe("s"), "c", {"x", "y"}, false}}),
            R"(Logs { recipe: RecipeId("s"), container: "c", lines: ["x", "y"], running: false })");
  // Debug text keeps what JSON drops: the NaN shows as Some(NaN), where the JSON writer gives
  // null.
  LaunchReading r;
  r.requests_total = 12.0;
  r.accept_rate = std::nan("");
  r.window_s = 1.5e-7;
  EXPECT_EQ(debug(ControlRep{P::Stats{recipe("s"), r}}),
            R"(Stats { recipe: RecipeId("s"), stats: LaunchReading { requests_total: Some(12.0), )"
            R"(requests_active: None, decode_tokens_per_s: None, prompt_tokens_per_s: None, ttft_p50_s: None, )"
            R"(ttft_p90_s: None, accept_rate: Some(NaN), prefix_hit_rate: None, isl_mean: None, osl_mean: None, )"
            R"(window_s: Some(1.5e-7) } })");
  // A default NodeId renders as a list of zero bytes. The first 30 characters end just after the
  // third zero, so the rest of the id and the error stay unchecked.
  EXPECT_EQ(debug(ControlRep{P::Refused{NodeId(), AgentError{AgentError::NotReady{}}}}).substr(0, 30),
            "Refused { by: NodeId([0, 0, 0,");
}

}  // namespace
}  // namespace nimbrel::protocol::msg
