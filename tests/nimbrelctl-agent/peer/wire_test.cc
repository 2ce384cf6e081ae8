/*
 * Pins down the JSON text form of PeerFrame in both directions, together with its debug text.
 * Three tables of labelled rows drive the parameterised tests: goldens must encode to an exact
 * text and decode back to an equal frame, accepted bodies must decode and re-encode to a canonical
 * text, and refused bodies must give one exact error message. The plain tests after them fix the
 * variant order, the one-line debug form and the copying of a frame's boxed assignment. Sample
 * values such as assignment() and vitals() come from the shared fixtures, so changing a fixture
 * can change what the rows here expect.
 */
#include "nimbrelctl-agent/peer/wire.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-agent/peer/frames.h"

namespace nimbrel::agent::peer {
namespace {

using namespace fixtures;
using namespace std::string_literals;
using F = PeerFrame;
namespace json = protocol::json;

// ---------------------------------------------------------------- every variant

struct Golden {
  // Becomes part of the test's name through the generator at the instantiation, so it may hold
  // only letters, digits and underscores and must be unique within its table.
  std::string label;
  PeerFrame frame;
  std::string text;
  // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
  // it a failure would show the row as raw bytes instead of its label.
  friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.label; }
};

class FrameGolden : public ::testing::TestWithParam<Golden> {};

// Encoding is compared as text, so member order, spacing and escapes all count. Decoding is
// compared as a value, which also shows that frames compare by content, since the decoded frame is
// a separate object.
TEST_P(FrameGolden, EncodesEveryFieldCompactlyAndDecodesBack) {
  EXPECT_EQ(GetParam().frame.encode(), GetParam().text);
  auto back = PeerFrame::decode(GetParam().text);
  // This has to be an ASSERT: the next line dereferences the result, which holds no frame after an
  // error. The streamed message is evaluated only on failure, so error() is not called on a
  // success.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, GetParam().frame);
}

// One row for each of the 23 variants, plus second rows for Hello, RankPreviewed and Prepared that
// cover empty or alternative contents. A new variant needs a row here, and also a place in
// kAllTags and perhaps new numbers in the index test.
std::vector<Golden> goldens() {
  const std::string a = kA;
  const std::string& assignment_json = kAssignmentJson;
  // Absent optionals are written as null and empty lists as [], never left out, as hello_empty
  // shows. List order is kept: unmapped {"k2", "k1"} is not sorted. Expected texts are raw
  // strings, so the \n in pair_refused is a backslash and an n there, while the frame holds a real
  // line break. The address, vouched and vitals parts of the expected text come from
  // protocol::to_json itself, so those rows check how the parts are embedded, not their own
  // format.
  return {
      {"hello_full", F{full_hello()},
       R"({"type":"hello","version":1,"name":"spark \"one\"","can_launch":true,"accelerator":"GB10","os":"linux",)"
       R"("addresses":[)" + json::write(protocol::to_json(address())) +
           R"(],"version_max":2,"vouched":[)" + json::write(protocol::to_json(vouched())) + "]}"},
      {"hello_empty", F{F::Hello{1, "", false, "", "", {}, std::nullopt, std::nullopt}},
       R"({"type":"hello","version":1,"name":"","can_launch":false,"accelerator":"","os":"","addresses":[],)"
       R"("version_max":null,"vouched":null})"},
      {"pair_start", F{F::PairStart{"0a1b"}}, R"({"type":"pair_start","message":"0a1b"})"},
      {"pair_answer", F{F::PairAnswer{"ff"}}, R"({"type":"pair_answer","message":"ff"})"},
      {"pair_confirm", F{F::PairConfirm{a}}, R"({"type":"pair_confirm","mac":")" + a + R"("})"},
      {"pair_refused", F{F::PairRefused{"line\nbreak"}}, R"({"type":"pair_refused","reason":"line\nbreak"})"},
      {"pair_accepted", F{F::PairAccepted{a}}, R"({"type":"pair_accepted","public_key":")" + a + R"("})"},
      {"preview_rank", F{F::PreviewRank{assignment()}}, R"({"type":"preview_rank","assignment":)" + assignment_json + "}"},
      {"rank_previewed", F{F::RankPreviewed{"docker run 'x y'", {"k2", "k1"}}},
       R"({"type":"rank_previewed","command":"docker run 'x y'","unmapped":["k2","k1"]})"},
      {"rank_previewed_empty", F{F::RankPreviewed{"", {}}}, R"({"type":"rank_previewed","command":"","unmapped":[]})"},
      {"rank_refused", F{F::RankRefused{"busy"}}, R"({"type":"rank_refused","reason":"busy"})"},
      {"prepare", F{F::Prepare{assignment(), kEpoch}},
       R"({"type":"prepare","assignment":)" + assignment_json + R"(,"epoch":")" + kEpoch + R"("})"},
      {"prepared", F{F::Prepared{kEpoch, {cluster::PrepareReply::Prepared{}}}},
       R"({"type":"prepared","epoch":")" + kEpoch + R"(","reply":{"result":"prepared"}})"},
      {"prepared_refused", F{F::Prepared{kEpoch, {cluster::PrepareReply::Refused{"no"}}}},
       R"({"type":"prepared","epoch":")" + kEpoch + R"(","reply":{"result":"refused","reason":"no"}})"},
      {"commit", F{F::Commit{kEpoch}}, R"({"type":"commit","epoch":")" + kEpoch + R"("})"},
      {"committed", F{F::Committed{kEpoch, "nimbrel-qwen-r1"}},
       R"({"type":"committed","epoch":")" + kEpoch + R"(","container":"nimbrel-qwen-r1"})"},
      {"aborted", F{F::Aborted{kEpoch}}, R"({"type":"aborted","epoch":")" + kEpoch + R"("})"},
      {"abort", F{F::Abort{kEpoch}}, R"({"type":"abort","epoch":")" + kEpoch + R"("})"},
      {"is_rank_alive", F{F::IsRankAlive{"c"}}, R"({"type":"is_rank_alive","container":"c"})"},
      {"rank_liveness", F{F::RankLiveness{"c", true}}, R"({"type":"rank_liveness","container":"c","running":true})"},
      {"stop_rank", F{F::StopRank{"c"}}, R"({"type":"stop_rank","container":"c"})"},
      {"rank_stopped", F{F::RankStopped{"c"}}, R"({"type":"rank_stopped","container":"c"})"},
      {"vitals", F{F::Vitals{vitals()}}, R"({"type":"vitals","vitals":)" + json::write(protocol::to_json(vitals())) + "}"},
      {"control_to", F{F::ControlTo{node(kB), stop_req()}},
       R"({"type":"control_to","node":")" + kB + R"(","req":{"type":"stop","recipe":"qwen"}})"},
      {"control", F{F::Control{stop_req()}}, R"({"type":"control","req":{"type":"stop","recipe":"qwen"}})"},
      {"control_reply", F{F::ControlReply{refused_rep()}},
       R"({"type":"control_reply","rep":{"type":"refused","by":")" + kA +
           R"(","error":{"code":"not_paired"}}})"},
  };
}

// GoogleTest calls the generator while it registers the parameterised tests in InitGoogleTest, not
// during static initialisation, so goldens() can use namespace-scope strings. The lambda turns the
// label into the last part of the test name.
INSTANTIATE_TEST_SUITE_P(EveryVariant, FrameGolden, ::testing::ValuesIn(goldens()),
                         [](const auto& info) { return info.param.label; });

// Inserting a variant anywhere but at the end shifts the indexes after it, so these numbers catch
// a reordering that the golden rows, which go by tag, would not notice.
TEST(PeerFrame, VariantsStandInTheWireOrder) {
  // The order is the format's: it decides the index, and Aborted comes
  // before Abort.
  EXPECT_EQ(F{F::Aborted{}}.value.index(), 13u);
  EXPECT_EQ(F{F::Abort{}}.value.index(), 14u);
  // The last index, counted from zero: 23 variants end at 22. A variant added after ControlReply
  // leaves this line passing.
  EXPECT_EQ(F{F::ControlReply{refused_rep()}}.value.index(), 22u);
  // There are two names for a variant. tag() is the lower-case form used in the JSON type member,
  // and variant_name() is the declared form, which also appears in messages such as "struct
  // variant PeerFrame::PairStart".
  EXPECT_EQ(F{F::Aborted{}}.tag(), "aborted");
  EXPECT_EQ(F{F::IsRankAlive{}}.variant_name(), "IsRankAlive");
}

// ---------------------------------------------------------------- readings that succeed

struct Accepted {
  std::string label;
  // May differ from what encode() writes: array form, another member order, omitted optional
  // fields, unknown members, white space or upper-case node ids.
  std::string body;
  std::string canonical;  // what the frame read is written as
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }
};

class FrameAccepts : public ::testing::TestWithParam<Accepted> {};

// Compares the re-encoded text instead of a frame value, so a row needs no hand-built PeerFrame.
// It relies on FrameGolden for the proof that encode() itself is right.
TEST_P(FrameAccepts, ReadsTheSameFrameAsItsCanonicalText) {
  auto frame = PeerFrame::decode(GetParam().body);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->encode(), GetParam().canonical);
}

// What a Hello reads as when only its first four fields are given: os becomes "", addresses
// becomes [], and version_max and vouched become null. Four rows share it, two in object form and
// two in array form, so a changed default shows up in all of those that leave the fields out.
const std::string kMinimalHello =
    R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"","os":"","addresses":[],)"
    R"("version_max":null,"vouched":null})";

// Gives balanced brackets, so nested_arrays(2) is [[]]. The object around it adds one more level:
// 126 arrays make 127 levels, which are accepted, and 127 make 128, which are refused.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The prefix EdgeCases is used again for FrameRefuses without a clash, because the suite name is
// part of the full test name. Labels need to be unique only within one of the two tables.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FrameAccepts,
    ::testing::Values(
        Accepted{"hello_four_fields", R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":""})",
                 kMinimalHello},
        Accepted{"hello_null_optionals",
                 R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"","version_max":null,)"
                 R"("vouched":null})",
                 kMinimalHello},
        Accepted{"hello_array_four_values", R"(["hello",1,"n",true,""])", kMinimalHello},
        Accepted{"hello_array_all_values", R"(["hello",1,"n",true,"","",[],null,null])", kMinimalHello},
        Accepted{"version_u32_max", R"({"type":"hello","version":4294967295,"name":"n","can_launch":true,"accelerator":""})",
                 R"({"type":"hello","version":4294967295,"name":"n","can_launch":true,"accelerator":"","os":"",)"
                 R"("addresses":[],"version_max":null,"vouched":null})"},
        Accepted{"tag_last", R"({"message":"m","type":"pair_start"})", R"({"type":"pair_start","message":"m"})"},
        Accepted{"tag_between_fields", R"({"epoch":"e","type":"committed","container":"c"})",
                 R"({"type":"committed","epoch":"e","container":"c"})"},
        Accepted{"unknown_members_skipped", R"({"type":"commit","x":{"deep":[1,2,{"y":null}]},"epoch":"e","x":1})",
                 R"({"type":"commit","epoch":"e"})"},
        Accepted{"array_form", R"(["pair_start","m"])", R"({"type":"pair_start","message":"m"})"},
        Accepted{"whitespace_around", " \t\r\n{\"type\":\"abort\",\"epoch\":\"e\"}\n\t ", R"({"type":"abort","epoch":"e"})"},
        Accepted{"uppercase_node_id",
                 R"({"type":"control_to","node":")" + std::string(64, 'C') + R"(","req":{"type":"status"}})",
                 R"({"type":"control_to","node":")" + std::string(64, 'c') + R"(","req":{"type":"status"}})"},
        Accepted{"nesting_127_levels", R"({"type":"abort","epoch":"e","x":)" + nested_arrays(126) + "}",
                 R"({"type":"abort","epoch":"e"})"},
        // Rank frames: extra keys are dropped, a prepared reply passes over
        // a reason, an empty settings object and uppercase node ids are read.
        Accepted{"commit_extra_key", R"({"type":"commit","epoch":"e","extra":true})", R"({"type":"commit","epoch":"e"})"},
        Accepted{"prepared_reply_with_reason",
                 R"({"type":"prepared","epoch":"e","reply":{"reason":"r","result":"prepared"}})",
                 R"({"type":"prepared","epoch":"e","reply":{"result":"prepared"}})"},
        Accepted{"refused_reason_before_result",
                 R"({"type":"prepared","epoch":"e","reply":{"reason":"r","result":"refused"}})",
                 R"({"type":"prepared","epoch":"e","reply":{"result":"refused","reason":"r"}})"},
        Accepted{"assignment_any_order_uppercase_empty_settings",
                 R"({"type":"preview_rank","assignment":{"settings":{},"extra":[1],"recipe_hash":"h","recipe":"r",)"
                 R"("master_port":65535,"master_addr":"m","world_size":0,"rank":65535,"node":")" +
                     std::string(64, 'F') + R"("}})",
                 R"({"type":"preview_rank","assignment":{"node":")" + std::string(64, 'f') +
                     R"(","rank":65535,"world_size":0,"master_addr":"m","master_port":65535,"recipe":"r",)"
                     R"("recipe_hash":"h","settings":{}}})"},
        Accepted{"assignment_settings_key_order_last_repeat_wins",
                 R"({"type":"preview_rank","assignment":{"node":")" + kA +
                     R"(","rank":0,"world_size":1,"master_addr":"m","master_port":1,"recipe":"r","recipe_hash":"h",)"
                     R"("settings":{"b":1,"a":"x","b":2.5}}})",
                 R"({"type":"preview_rank","assignment":{"node":")" + kA +
                     R"(","rank":0,"world_size":1,"master_addr":"m","master_port":1,"recipe":"r","recipe_hash":"h",)"
                     R"("settings":{"a":"x","b":2.5}}})"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------- refusals

struct Refused {
  std::string label;
  std::string body;
  // The whole message, including the line and column where the error carries them, so moving a
  // single character in body can change it.
  std::string error;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }
};

class FrameRefuses : public ::testing::TestWithParam<Refused> {};

// If the body is wrongly accepted, debug_text() shows the frame that was read. The message is
// compared in full, so a body with two faults also fixes which one is reported.
TEST_P(FrameRefuses, WithExactlyOneText) {
  auto frame = PeerFrame::decode(GetParam().body);
  ASSERT_FALSE(frame) << frame->debug_text();
  EXPECT_EQ(frame.error().text(), GetParam().error);
}

// The tail of the unknown-tag message, listing the tags in the same order as the variant indexes.
// It is written out by hand, so adding or moving a variant means editing it too.
const std::string kAllTags =
    "one of `hello`, `pair_start`, `pair_answer`, `pair_confirm`, `pair_refused`, `pair_accepted`, `preview_rank`, "
    "`rank_previewed`, `rank_refused`, `prepare`, `prepared`, `commit`, `committed`, `aborted`, `abort`, "
    "`is_rank_alive`, `rank_liveness`, `stop_rank`, `rank_stopped`, `vitals`, `control_to`, `control`, "
    "`control_reply`";

// Builds a preview_rank body whose assignment has each field except rank, then appends one member.
// Passing "rank" therefore tests that field's own value, while passing "node" makes a duplicate.
// The value is pasted in as raw JSON, so a string must bring its own quotes, as the node row does.
// In that row rank is still missing, which shows that the duplicate is reported before the missing
// field.
std::string assignment_with(const std::string& member, const std::string& value) {
  return R"({"type":"preview_rank","assignment":{"node":")" + kA +
         R"(","world_size":1,"master_addr":"m","master_port":1,"recipe":"r","recipe_hash":"h","settings":{},")" +
         member + R"(":)" + value + "}}";
}

// The two groups of messages differ by when the fault is found. In {"type":"abort","epoch":1,} the
// wrong type of epoch stands before the stray comma, yet the comma at column 27 is reported:
// syntax is checked over the whole body before fields are read. Field errors come after that and
// carry no position.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FrameRefuses,
    ::testing::Values(
        // Steps 1 to 5 carry the reader's position.
        Refused{"trailing_value", R"({"type":"abort","epoch":"e"} {})", "trailing characters at line 1 column 30"},
        Refused{"syntax_error_beats_field_error", R"({"type":"abort","epoch":1,})",
                "trailing comma at line 1 column 27"},
        Refused{"nesting_128_levels", R"({"type":"abort","epoch":"e","x":)" + nested_arrays(127) + "}",
                "recursion limit exceeded at line 1 column 159"},
        Refused{"string_body", R"("hello")",
                "invalid type: string \"hello\", expected internally tagged enum PeerFrame at line 1 column 7"},
        Refused{"number_body", "42", "invalid type: integer `42`, expected internally tagged enum PeerFrame at line 1 column 2"},
        Refused{"null_body", "null", "invalid type: unit value, expected internally tagged enum PeerFrame at line 1 column 4"},
        Refused{"empty_body", "", "EOF while parsing a value at line 1 column 0"},
        Refused{"no_type", R"({"epoch":"e"})", "missing field `type` at line 1 column 13"},
        Refused{"empty_array", "[]", "missing field `type` at line 1 column 2"},
        Refused{"type_twice", R"({"type":"abort","type":"abort","epoch":"e"})",
                "duplicate field `type` at line 1 column 22"},
        Refused{"tag_case", R"({"type":"Hello"})", "unknown variant `Hello`, expected " + kAllTags + " at line 1 column 15"},
        Refused{"tag_unknown", R"(["bye"])", "unknown variant `bye`, expected " + kAllTags + " at line 1 column 6"},
        Refused{"tag_number", R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        // Step 6: no position.
        Refused{"field_twice", R"({"type":"pair_start","message":"a","message":"b"})", "duplicate field `message`"},
        Refused{"field_missing", R"({"type":"hello","version":1,"name":"n","accelerator":""})", "missing field `can_launch`"},
        Refused{"array_too_short", R"(["pair_start"])",
                "invalid length 0, expected struct variant PeerFrame::PairStart with 1 element"},
        Refused{"array_too_long", R"(["pair_start","a","b"])", "invalid length 2, expected 1 element in sequence"},
        Refused{"hello_array_three_values", R"(["hello",1,"n",true])",
                "invalid length 3, expected struct variant PeerFrame::Hello with 8 elements"},
        Refused{"hello_array_nine_values", R"(["hello",1,"n",true,"","",[],null,null,1])",
                "invalid length 9, expected 8 elements in sequence"},
        Refused{"hello_null_os", R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"","os":null})",
                "invalid type: unit value, expected a string"},
        Refused{"hello_null_addresses",
                R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"","addresses":null})",
                "invalid type: unit value, expected a sequence"},
        Refused{"version_too_large", R"(["hello",4294967296,"n",true,""])",
                "invalid value: integer `4294967296`, expected u32"},
        Refused{"version_negative", R"(["hello",-1,"n",true,""])", "invalid value: integer `-1`, expected u32"},
        Refused{"version_fraction", R"(["hello",1.0,"n",true,""])", "invalid type: floating point `1.0`, expected u32"},
        Refused{"version_string", R"(["hello","1","n",true,""])", "invalid type: string \"1\", expected u32"},
        Refused{"node_id_short", R"({"type":"control_to","node":")" + std::string(63, 'a') + R"(","req":{"type":"status"}})",
                "a node id is 64 hex characters, got 63"},
        Refused{"node_id_not_hex",
                R"({"type":"control_to","node":")" + std::string(10, 'a') + "g" + std::string(53, 'a') +
                    R"(","req":{"type":"status"}})",
                "a node id is hexadecimal; byte 10 is not"},
        Refused{"nested_reader_error", R"({"type":"control","req":{"type":"launch"}})", "missing field `recipe`"},
        Refused{"vitals_wrong_type", R"({"type":"vitals","vitals":"x"})",
                "invalid type: string \"x\", expected struct NodeVitals"},
        // The rank frames' expectations.
        Refused{"rank_arity_short", R"(["committed","e"])",
                "invalid length 1, expected struct variant PeerFrame::Committed with 2 elements"},
        Refused{"rank_arity_long", R"(["committed","e","c","x"])", "invalid length 3, expected 2 elements in sequence"},
        Refused{"preview_rank_arity", R"(["preview_rank"])",
                "invalid length 0, expected struct variant PeerFrame::PreviewRank with 1 element"},
        Refused{"prepare_no_epoch", R"({"type":"prepare","assignment":)" + kAssignmentJson + "}",
                "missing field `epoch`"},
        Refused{"running_as_string", R"({"type":"rank_liveness","container":"c","running":"true"})",
                "invalid type: string \"true\", expected a boolean"},
        Refused{"epoch_number", R"({"type":"abort","epoch":7})", "invalid type: integer `7`, expected a string"},
        Refused{"unmapped_not_list", R"({"type":"rank_previewed","command":"c","unmapped":"k"})",
                "invalid type: string \"k\", expected a sequence"},
        Refused{"unmapped_element", R"({"type":"rank_previewed","command":"c","unmapped":["k",1]})",
                "invalid type: integer `1`, expected a string"},
        Refused{"command_null", R"({"type":"rank_previewed","command":null,"unmapped":[]})",
                "invalid type: unit value, expected a string"},
        Refused{"assignment_not_object", R"({"type":"preview_rank","assignment":"x"})",
                "invalid type: string \"x\", expected struct RankAssignment"},
        Refused{"assignment_array_form", R"({"type":"preview_rank","assignment":[")" + kA +
                                             R"(",0,1,"m",1,"r","h",{}]})",
                "invalid type: sequence, expected struct RankAssignment"},
        Refused{"assignment_rank_too_large", assignment_with("rank", "70000"),
                "invalid value: integer `70000`, expected u16"},
        Refused{"assignment_rank_negative", assignment_with("rank", "-1"), "invalid value: integer `-1`, expected u16"},
        Refused{"assignment_node_twice", assignment_with("node", "\"" + kA + "\""), "duplicate field `node`"},
        Refused{"assignment_no_settings",
                R"({"type":"preview_rank","assignment":{"node":")" + kA +
                    R"(","rank":0,"world_size":1,"master_addr":"m","master_port":1,"recipe":"r","recipe_hash":"h"}})",
                "missing field `settings`"},
        Refused{"reply_not_object", R"({"type":"prepared","epoch":"e","reply":"prepared"})",
                "invalid type: string \"prepared\", expected internally tagged enum PrepareReply"},
        Refused{"reply_array_form", R"({"type":"prepared","epoch":"e","reply":["refused","r"]})",
                "invalid type: sequence, expected internally tagged enum PrepareReply"},
        Refused{"reply_no_result", R"({"type":"prepared","epoch":"e","reply":{"reason":"r"}})", "missing field `result`"},
        Refused{"reply_unknown_result", R"({"type":"prepared","epoch":"e","reply":{"result":"maybe"}})",
                "unknown variant `maybe`, expected `prepared` or `refused`"},
        Refused{"refused_without_reason", R"({"type":"prepared","epoch":"e","reply":{"result":"refused"}})",
                "missing field `reason`"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------- debug form

TEST(PeerFrameDebug, IsOneLineInTheDeclaredShapes) {
  // One optional is set and the other is not, so a single frame shows both Some(2) and None.
  const F hello{F::Hello{1, "nimbrel-node", true, "GB10", "macOS", {}, 2, std::nullopt}};
  // The s suffix keeps the length of the literal. Without it the string would be built from a
  // plain pointer and end at the embedded zero byte, losing the d.
  const F escaped{F::RankPreviewed{"a\tb\"c\\\0d"s, {"x", "y"}}};
  const F prepared{F::Prepared{"e", {cluster::PrepareReply::Prepared{}}}};
  const F refused{F::Prepared{"e", {cluster::PrepareReply::Refused{"r"}}}};
  const F control_to{F::ControlTo{node(kA), stop_req()}};

  EXPECT_EQ(F{F::PairRefused{"key confirmation failed"}}.debug_text(),
            R"(PairRefused { reason: "key confirmation failed" })");
  // Fields appear in declared order under their own names, with strings quoted and numbers and
  // booleans bare.
  EXPECT_EQ(hello.debug_text(),
            R"(Hello { version: 1, name: "nimbrel-node", can_launch: true, accelerator: "GB10", os: "macOS", )"
            R"(addresses: [], version_max: Some(2), vouched: None })");
  // The expected text is a raw string, so each escape in it is spelled out: the tab becomes a
  // backslash and a t, and the zero byte becomes a backslash and a 0. This is what keeps control
  // characters from breaking up a line.
  EXPECT_EQ(escaped.debug_text(), R"(RankPreviewed { command: "a\tb\"c\\\0d", unmapped: ["x", "y"] })");
  // A reply with no fields prints as its bare name, without braces; the refused reply below, which
  // has a reason, prints with them.
  EXPECT_EQ(prepared.debug_text(), R"(Prepared { epoch: "e", reply: Prepared })");
  EXPECT_EQ(refused.debug_text(), R"(Prepared { epoch: "e", reply: Refused { reason: "r" } })");
  // The node part is taken from protocol::debug, so this line does not fix how a node id looks,
  // only that the frame prints it in that same way.
  EXPECT_EQ(control_to.debug_text(),
            "ControlTo { node: " + protocol::debug(node(kA)) + R"(, req: Stop { recipe: RecipeId("qwen") } })");
}

// The assignment is held behind a pointer-like member, reached with ->, but the debug text shows
// RankAssignment directly, with no wrapper or address. Settings values do show their kind, as in
// Bool(true) and Int(2).
TEST(PeerFrameDebug, ShowsTheBoxedAssignmentAsItself) {
  std::string text = F{F::Prepare{assignment(), "e"}}.debug_text();
  EXPECT_EQ(text, "Prepare { assignment: RankAssignment { node: " + protocol::debug(node(kB)) +
                      R"(, rank: 1, world_size: 2, master_addr: "10.0.0.1", master_port: 29500, recipe: "qwen", )"
                      R"(recipe_hash: "h1", settings: {"a": Bool(true), "b": Int(2)} }, epoch: "e" })");
  // The expected text above borrows protocol::debug, so a line break coming from there would pass
  // that comparison. This check rules it out.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Copying a Prepare must copy the assignment it holds. If the two shared one assignment, setting
// the copy's rank to 9 would also change the original, which has to stay at the fixture's rank 1.
TEST(PeerFrameBox, CopiesAreIndependentValues) {
  F::Prepare original{assignment(), "e"};
  F::Prepare copy = original;
  copy.assignment->rank = 9;
  EXPECT_EQ(original.assignment->rank, 1);
  // Only rank differs between the two by now, so the comparison has to look inside the assignment
  // and not just at the epoch.
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace nimbrel::agent::peer
