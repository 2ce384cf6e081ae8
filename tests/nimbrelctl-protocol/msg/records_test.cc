/*
 * Checks the JSON forms, refusals and debug text of the three records that control and server
 * messages embed, plus the mapping from a container name to a recipe id. Values are written and
 * compared with literal text, and texts are read through read_text in both object and array form.
 * The refusal table selects a reader by number and compares the complete error message.
 */
#include "nimbrelctl-protocol/msg/records.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/msg/msg_testing.h"
#include "tests/support/case_names.h"

namespace nimbrel::protocol::msg {
namespace {

using namespace fixtures;


const std::string kAllNull =
    R"({"requests_total":null,"requests_active":null,"decode_tokens_per_s":null,"prompt_tokens_per_s":null,)"
    R"("ttft_p50_s":null,"ttft_p90_s":null,"accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,)"
    R"("osl_mean":null,"window_s":null})";

TEST(RecipeInfoJson, GoldenFormsReadBack) {
  struct Case {
    RecipeInfo value;
    std::string json;
  };
  const Case cases[] = {
      {{recipe("ok"), "org/model", 1, true, std::nullopt, {}},
       R"({"id":"ok","model":"org/model","nodes":1,"runnable":true,"reason":null,"defaults":{}})"},
      {{recipe("no"), "m", 2, false, "needs a GPU", {{"b", SettingValue(false)}, {"a", SettingValue("x")}}},
       R"({"id":"no","model":"m","nodes":2,"runnable":false,"reason":"needs a GPU","defaults":{"a":"x","b":false}})"},
  };
  // A failed read leaves the test at once, so the later cases do not run; a mere mismatch lets the
  // loop go on.
  for (const auto& c : cases) {
    std::string out;
    write_recipe_info(out, c.value);
    EXPECT_EQ(out, c.json);
    auto back = read_text(read_recipe_info, c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
  }
}

// JSON has no spelling for NaN or infinity, so both become null. The finite values pin the
// notation: 0.00001 stays decimal, 1e-6 switches to an exponent, and -0.0 keeps its sign.
TEST(LaunchReadingJson, NonFiniteAndAbsentAreNullAndReadBackAbsent) {
  LaunchReading r;
  r.requests_total = 3.0;
  r.decode_tokens_per_s = std::nan("");
  r.prompt_tokens_per_s = std::numeric_limits<double>::infinity();
  r.ttft_p50_s = 0.00001;
  r.ttft_p90_s = 1e-6;
  r.window_s = -0.0;
  std::string out;
  write_launch_reading(out, r);
  EXPECT_EQ(out,
            R"({"requests_total":3.0,"requests_active":null,"decode_tokens_per_s":null,"prompt_tokens_per_s":null,)"
            R"("ttft_p50_s":0.00001,"ttft_p90_s":1e-6,"accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,)"
            R"("osl_mean":null,"window_s":-0.0})");
  auto back = read_text(read_launch_reading, out);
  ASSERT_TRUE(back) << back.error().text();
  // The round trip loses the two non-finite rates, because null reads as absent. They are reset in
  // the expected value for that reason; a NaN left there would not even equal itself.
  LaunchReading want = r;
  want.decode_tokens_per_s.reset();
  want.prompt_tokens_per_s.reset();
  EXPECT_EQ(*back, want);

  std::string empty;
  write_launch_reading(empty, LaunchReading{});
  EXPECT_EQ(empty, kAllNull);
}

// An object may leave out all eleven fields, whereas an array has to reach window_s, as the
// refusal table shows.
TEST(LaunchReadingJson, ObjectAndArrayForms) {
  auto empty = read_text(read_launch_reading, "{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, LaunchReading{});

  // Fields go by position and integers are accepted as doubles. The seventh element, 0.5, lands in
  // accept_rate, the ninth in isl_mean and the eleventh in window_s.
  auto full = read_text(read_launch_reading, "[1,2,3,4,5,6,0.5,0.25,9,10,11]");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->requests_total, 1.0);
  EXPECT_EQ(full->accept_rate, 0.5);
  EXPECT_EQ(full->isl_mean, 9.0);
  EXPECT_EQ(full->window_s, 11.0);

  auto nulls = read_text(read_launch_reading,
                                        "[null,null,null,null,null,null,null,null,null,null,null]");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(*nulls, LaunchReading{});
}

TEST(RunningLaunchJson, GoldenFormsReadBack) {
  std::string out;
  write_running_launch(out, RunningLaunch{"other", std::nullopt, "Exited (0)"});
  // The j delimiter is required: the text contains a closing parenthesis followed by a quote, in
  // Exited (0)", which would end a plain raw string early.
  EXPECT_EQ(out, R"j({"container":"other","recipe":null,"status":"Exited (0)"})j");
  auto back = read_text(read_running_launch, R"(["nimbrel-a",null,"Up"])");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (RunningLaunch{"nimbrel-a", std::nullopt, "Up"}));
  auto object = read_text(read_running_launch, R"({"status":"Up","container":"c","recipe":"r"})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(*object, (RunningLaunch{"c", recipe("r"), "Up"}));
}

struct BadRecord {
  int record;  // 0 RecipeInfo, 1 LaunchReading, 2 RunningLaunch
  std::string json;
  std::string error;
  friend void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.json; }
};

class RecordsRefuse : public ::testing::TestWithParam<BadRecord> {};

TEST_P(RecordsRefuse, WithTheExactText) {
  const auto& p = GetParam();
  std::string text;
  // Generic because the three readers return different types. ASSERT_FALSE returns only from the
  // lambda, so after an unexpected success text stays empty and the final comparison fails too. A
  // record number outside 0 to 2 ends the same way.
  auto take = [&](const auto& r) {
    ASSERT_FALSE(r) << p.json;
    text = r.error().text();
  };
  if (p.record == 0) take(read_text(read_recipe_info, p.json));
  if (p.record == 1) take(read_text(read_launch_reading, p.json));
  if (p.record == 2) take(read_text(read_running_launch, p.json));
  EXPECT_EQ(text, p.error);
}

// Missing fields are reported in field order: with id and model both absent, id is named. A
// missing reason is accepted, so the first row complains about defaults. Too short an array names
// the struct, while too long a one gives only the element count. Eight readings are reported as
// length 10, since the two optional positions are passed over before window_s is found missing at
// index 10.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordsRefuse,
    ::testing::Values(
        BadRecord{0, R"({"id":"a","model":"m","nodes":1,"runnable":true})", "missing field `defaults`"},
        BadRecord{0, R"({"nodes":1,"runnable":true,"defaults":{}})", "missing field `id`"},
        BadRecord{0, R"({"id":"","model":"m","nodes":1,"runnable":true,"defaults":{}})",
            "recipe id must be 1..=64 characters, got 0"},
        BadRecord{0, R"({"id":"a","model":"m","nodes":1,"runnable":"yes","defaults":{}})",
            "invalid type: string \"yes\", expected a boolean"},
        BadRecord{0, R"({"id":"a","model":"m","nodes":-1,"runnable":true,"defaults":{}})",
            "invalid value: integer `-1`, expected u32"},
        BadRecord{0, R"({"id":"a","id":"b"})", "duplicate field `id`"},
        BadRecord{0, "true", "invalid type: boolean `true`, expected struct RecipeInfo"},
        BadRecord{0, R"(["a","m",1,true,null])", "invalid length 5, expected struct RecipeInfo with 6 elements"},
        BadRecord{0, R"(["a","m",1,true,null,{},1])", "invalid length 7, expected 6 elements in sequence"},
        BadRecord{1, R"({"window_s":"1"})", "invalid type: string \"1\", expected f64"},
        BadRecord{1, "[1,2,3,4,5,6,7,8]", "invalid length 10, expected struct LaunchReading with 11 elements"},
        // isl_mean and osl_mean may be missing from the end, but window_s follows them.
        BadRecord{1, "[1,2,3,4,5,6,7,8,9,10]", "invalid length 10, expected struct LaunchReading with 11 elements"},
        BadRecord{1, "[]", "invalid length 0, expected struct LaunchReading with 11 elements"},
        BadRecord{1, "\"x\"", "invalid type: string \"x\", expected struct LaunchReading"},
        BadRecord{2, R"(["c",null])", "invalid length 2, expected struct RunningLaunch with 3 elements"},
        BadRecord{2, R"({"container":"c","recipe":"Up","status":"s"})",
            "recipe id contains a character that is not [a-z0-9.-]: 'U'"},
        BadRecord{2, R"({"container":"c","recipe":null})", "missing field `status`"}),
    nimbrel::testing::NameBy<&BadRecord::json>{});

// Debug text uses Some and None and escapes a tab as \t. It writes 1e16 without the plus sign that
// JSON puts in.
TEST(RecordsDebug, RendersTypeAndFields) {
  EXPECT_EQ(debug(RecipeInfo{recipe("a"), "m", 1, false, "why", {{"k", SettingValue(std::int64_t{-2})}}}),
            R"(RecipeInfo { id: RecipeId("a"), model: "m", nodes: 1, runnable: false, reason: Some("why"), )"
            R"(defaults: {"k": Int(-2)} })");
  EXPECT_EQ(debug(RunningLaunch{"c", std::nullopt, "s\t"}), R"(RunningLaunch { container: "c", recipe: None, status: "s\t" })");
  LaunchReading r;
  r.osl_mean = 1e16;
  r.isl_mean = 0.0001;
  EXPECT_EQ(debug(r),
            "LaunchReading { requests_total: None, requests_active: None, decode_tokens_per_s: None, "
            "prompt_tokens_per_s: None, ttft_p50_s: None, ttft_p90_s: None, accept_rate: None, "
            "prefix_hit_rate: None, isl_mean: Some(0.0001), osl_mean: Some(1e16), window_s: None }");
}

// Strips "nimbrel-" and parses the remainder as a recipe id, so dots and later dashes survive in
// qwen3.5-9b. An empty or uppercase remainder gives no recipe, not an error.
TEST(RecipeOfContainer, OnlyThePrefixAndAValidId) {
  EXPECT_EQ(recipe_of_container("nimbrel-qwen3.5-9b"), recipe("qwen3.5-9b"));
  EXPECT_EQ(recipe_of_container("nimbrel-"), std::nullopt);
  EXPECT_EQ(recipe_of_container("nimbrel-Upper"), std::nullopt);
  EXPECT_EQ(recipe_of_container("other-qwen"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::protocol::msg
