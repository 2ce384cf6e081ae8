/*
 * Checks how command-line text is turned into settings and what is said when it is refused. The
 * option tests go through two helpers: one expects success and hands back the map, the other
 * expects a refusal and hands back its message. The remaining tests call the multi-node check, the
 * key suggester and the warning builder directly. The tests share no state, so their order does
 * not matter. Many messages are compared whole, so rewording one means changing it here too.
 */
#include "nimbrelctl/runopts.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

using core::ScalarValue;

// A failed expectation does not stop the test, so a refusal yields an empty map instead of a
// dereference of a failed result. Callers that read an element must check the size first.
core::ScalarMap parsed(std::vector<std::string> options, std::optional<std::uint16_t> port = std::nullopt) {
  auto r = parse_run_options(options, port);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : core::ScalarMap{};
}

// Success comes back as the text "accepted", so an option that should have been refused shows up
// as a plain string mismatch in the caller. The null cause pins that the refusal does not wrap
// another error.
std::string refusal(std::vector<std::string> options, std::optional<std::uint16_t> port = std::nullopt) {
  auto r = parse_run_options(options, port);
  if (r) return "accepted";
  EXPECT_EQ(r.error().cause(), nullptr);
  return r.error().message();
}

TEST(RunOptions, ReadsEachValueAsAYamlScalarOrElseAsTyped) {
  struct Case {
    std::string option;
    std::string key;
    ScalarValue want;
  };
  // Values that YAML reads as a non-null scalar keep that type; the rest fall back to the text.
  // The last row has 20 digits, more than the int64 maximum of 9223372036854775807, so a double is
  // expected.
  for (const auto& c : std::vector<Case>{
           {"a=b=c", "a", ScalarValue{"b=c"}},  // only the first "=" splits
           {" max_model_len =8192", "max_model_len", ScalarValue{std::int64_t{8192}}},
           {"x=true", "x", ScalarValue{true}},
           {"x=1.5", "x", ScalarValue{1.5}},
           {"x=abc", "x", ScalarValue{"abc"}},
           {"x='q r'", "x", ScalarValue{"q r"}},
           {"x= padded ", "x", ScalarValue{"padded"}},
           {"x=[1, 2]", "x", ScalarValue{"[1, 2]"}},    // a sequence: the raw text
           {"x={a: 1}", "x", ScalarValue{"{a: 1}"}},    // a mapping
           {"x=null", "x", ScalarValue{"null"}},        // null
           {"x=", "x", ScalarValue{""}},                // empty is null too
           {"x=: [", "x", ScalarValue{": ["}},          // refused by YAML
           {"x=99999999999999999999", "x", ScalarValue{99999999999999999999.0}},
       }) {
    core::ScalarMap m = parsed({c.option});
    // This must be an ASSERT, because begin() of an empty map may not be dereferenced below.
    ASSERT_EQ(m.size(), 1u) << c.option;
    EXPECT_EQ(m.begin()->first, c.key) << c.option;
    EXPECT_EQ(m.begin()->second, c.want) << c.option;
  }
}

TEST(RunOptions, RefusesMalformedOptions) {
  EXPECT_EQ(refusal({"=1"}), "empty key in `=1`");
  // The key is judged after trimming, but the message quotes the option as typed, with both spaces
  // kept.
  EXPECT_EQ(refusal({"  =1"}), "empty key in `  =1`");
  EXPECT_EQ(refusal({"novalue"}), "expected KEY=VALUE, got `novalue`");
  EXPECT_EQ(refusal({"a=1", "b"}), "expected KEY=VALUE, got `b`");
}

TEST(RunOptions, AKeyMayBeGivenOnlyOnceAndASchemaRefusalComesFirst) {
  EXPECT_EQ(refusal({"a=1", "b=2", "a=1"}), "`a` was given more than once");
  // Keys are compared after trimming, so " a" and "a " count as the same key.
  EXPECT_EQ(refusal({" a=1", "a =2"}), "`a` was given more than once");
  // The second option is both a repeat and out of range. Getting the range message shows that the
  // value is checked before the repeat is noticed.
  std::string refused = refusal({"gpu_memory_utilization=0.5", "gpu_memory_utilization=2"});
  EXPECT_TRUE(refused.starts_with("`gpu_memory_utilization` must be between")) << refused;
  // The schema does not stop a key it denies to clients or does not know.
  EXPECT_EQ(parsed({"host=0.0.0.0", "no_such_setting=1"}).size(), 2u);
}

TEST(RunOptions, PortFlagJoinsTheMapUnlessAnOptionSetsIt) {
  // Port 0 still joins the map: what counts is whether the optional holds a value, not whether
  // that value is nonzero.
  EXPECT_EQ(parsed({}, 0), (core::ScalarMap{{"port", ScalarValue{std::int64_t{0}}}}));
  EXPECT_EQ(parsed({"a=1"}, 9000),
            (core::ScalarMap{{"a", ScalarValue{std::int64_t{1}}}, {"port", ScalarValue{std::int64_t{9000}}}}));
  EXPECT_EQ(refusal({"port=8000"}, 9000), "port was given both as `--port` and as `-o port=...`; use one");
  // Equal values conflict as well, since the refusal depends on both being given and not on their
  // differing.
  EXPECT_EQ(refusal({"port=9000"}, 9000), "port was given both as `--port` and as `-o port=...`; use one");
  EXPECT_EQ(parsed({"port=8000"}), (core::ScalarMap{{"port", ScalarValue{std::int64_t{8000}}}}));
  // A bad option is found before the conflict.
  EXPECT_EQ(refusal({"port=8000", "oops"}, 9000), "expected KEY=VALUE, got `oops`");
}

TEST(MultiNodeArgs, DecidesBetweenOneNodeAndARank) {
  using U = std::optional<std::uint16_t>;
  using A = std::optional<std::string>;
  // The port is passed in every call here, yet it never counts towards the three flags that must
  // come together.
  auto refused = [](U rank, U world, A addr) {
    auto r = check_multi_node_args(rank, world, addr, 29500);
    return r ? std::string("accepted") : r.error().message();
  };
  const std::string together = "--rank, --world-size and --master-addr must be given together";
  EXPECT_EQ(refused(1, {}, {}), together);
  EXPECT_EQ(refused(1, 2, {}), together);
  EXPECT_EQ(refused({}, 2, {}), together);
  EXPECT_EQ(refused({}, {}, "10.0.0.1"), together);
  // Rank 0 is in range for a world of 1, so the minimum world size is the sole reason left to
  // refuse.
  EXPECT_EQ(refused(0, 1, "10.0.0.1"), "--world-size must be at least 2 for a multi-node launch");
  // Ranks start at 0, so a world size of 2 allows 0 and 1, and 2 is the first one refused.
  EXPECT_EQ(refused(2, 2, "10.0.0.1"), "--rank 2 is out of range for --world-size 2");

  auto single = check_multi_node_args({}, {}, {}, 1234);  // --master-port alone counts for nothing
  ASSERT_TRUE(single);
  // There are two layers: the outer result says the arguments were acceptable, and the empty
  // optional inside says this is a single-node launch.
  EXPECT_FALSE(single->has_value());

  auto rank = check_multi_node_args(1, 2, "10.0.0.1", 29501);
  // Both layers are tested before the double dereferences below, which need a value in each.
  ASSERT_TRUE(rank && rank->has_value());
  EXPECT_EQ((*rank)->master_addr, "10.0.0.1");
  EXPECT_EQ((*rank)->rank, 1);
  EXPECT_EQ((*rank)->world_size, 2);
  EXPECT_EQ((*rank)->master_port, 29501);
}

TEST(SuggestFlagKeys, CompletionsComeFirstThenNearMisses) {
  using V = std::vector<std::string>;
  // These are the program's own flag rows and not a fixture, so adding or renaming a key can
  // change the expected lists.
  const auto& rows = core::flags::NIMBREL_FLAGS;
  EXPECT_EQ(suggest_flag_keys("max_num", rows), (V{"max_num_batched_tokens", "max_num_seqs"}));
  // No key starts with this spelling; it differs from the real key by one letter, "s" for "z", and
  // so is found as a near miss.
  EXPECT_EQ(suggest_flag_keys("gpu_memory_utilisation", rows), (V{"gpu_memory_utilization"}));
  EXPECT_EQ(suggest_flag_keys("max_", rows).size(), 3u);
  for (const auto& k : suggest_flag_keys("max_", rows)) EXPECT_TRUE(k.starts_with("max_")) << k;
  auto sorted = suggest_flag_keys("max_", rows);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  // Three characters never complete a longer key.
  for (const auto& k : suggest_flag_keys("max", rows)) EXPECT_FALSE(k.starts_with("max_")) << k;
  EXPECT_EQ(suggest_flag_keys("qqqqqqqqqqqq", rows), V{});
}

TEST(UnmappedSettingWarning, ShowsOnlyPlainValuesAndTheBestHint) {
  // A known engine flag name gets its own hint, which takes the place of the "Did you mean" guess
  // used for near misses.
  EXPECT_EQ(unmapped_setting_warning("max_seq_len", "8192"),
            "warning: `max_seq_len` is not a setting this version understands; it will NOT be applied (value: 8192). "
            "That is the engine's flag name; the setting key is `max_model_len`\n");
  EXPECT_EQ(unmapped_setting_warning("max_num_seq", "4"),
            "warning: `max_num_seq` is not a setting this version understands; it will NOT be applied (value: 4). "
            "Did you mean max_num_seqs?\n");
  // With no close key the hint is dropped altogether. The value has 16 characters and is still
  // shown; the first one in the loop below has 17 and is withheld.
  EXPECT_EQ(unmapped_setting_warning("qqqqqqqqqqqq", "abcdefghijklmnop"),
            "warning: `qqqqqqqqqqqq` is not a setting this version understands; it will NOT be applied "
            "(value: abcdefghijklmnop)\n");
  for (std::string_view hidden : {"abcdefghijklmnopq", "Secret", "a b", "a/b", "", "sk-\xc3\xa9"})
    EXPECT_NE(unmapped_setting_warning("qqqqqqqqqqqq", hidden).find("(value: withheld)\n"), std::string::npos)
        << hidden;
}

}  // namespace
}  // namespace nimbrel::cli
