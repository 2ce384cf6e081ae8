/*
 * Pins how layered settings become engine arguments. ResolvedConfig::resolve merges the layers
 * into one map, the alias check refuses two keys that would give the same flag, and flags::render
 * turns the map into arguments plus a list of keys it has no flag for. The last test covers the
 * reverse help, from an engine's spelling to the settings key. The tables compare whole results,
 * so order and number formatting count too.
 */
#include "nimbrelctl-core/flags.h"

#include <gtest/gtest.h>

namespace nimbrel::core {
namespace {

using Args = std::vector<std::string>;
using Unmapped = std::vector<std::pair<std::string, std::string>>;

ResolvedConfig config(ScalarMap settings) { return ResolvedConfig{std::move(settings)}; }

TEST(ResolvedConfigResolve, LaterLayersWinAndAuthTokenFoldsIntoApiKey) {
  struct Case {
    ScalarMap defaults, middle, overrides, expected;
  };
  // An api_key "d" in the defaults outlasts an auth_token "t" in the overrides: the alias only
  // fills a gap, and layer order does not decide between the two. Keys are case-sensitive, so Port
  // and port both survive the merge.
  const std::vector<Case> cases = {
      {{{"port", ScalarValue{8000}}}, {}, {{"port", ScalarValue{9000}}}, {{"port", ScalarValue{9000}}}},
      {{{"port", ScalarValue{8000}}}, {{"port", ScalarValue{8500}}}, {}, {{"port", ScalarValue{8500}}}},
      {{{"a", ScalarValue{1}}}, {{"b", ScalarValue{2}}}, {{"c", ScalarValue{3}}},
       {{"a", ScalarValue{1}}, {"b", ScalarValue{2}}, {"c", ScalarValue{3}}}},
      {{}, {}, {{"auth_token", ScalarValue{"t"}}}, {{"api_key", ScalarValue{"t"}}}},
      {{{"api_key", ScalarValue{"d"}}}, {}, {{"auth_token", ScalarValue{"t"}}}, {{"api_key", ScalarValue{"d"}}}},
      {{{"auth_token", ScalarValue{"d"}}}, {}, {{"api_key", ScalarValue{"o"}}}, {{"api_key", ScalarValue{"o"}}}},
      {{{"Port", ScalarValue{1}}}, {}, {{"port", ScalarValue{2}}},
       {{"Port", ScalarValue{1}}, {"port", ScalarValue{2}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolvedConfig::resolve(c.defaults, c.middle, c.overrides).settings, c.expected);
}

TEST(FlagsAliasConflict, RefusesBothAliasesTogether) {
  auto conflict = flags::validate_no_alias_conflict(
      config({{"max_prefill_tokens", ScalarValue{1024}}, {"max_num_batched_tokens", ScalarValue{2048}}}));
  ASSERT_TRUE(conflict);
  // The settings above name max_prefill_tokens first, yet it is reported second: the order in
  // which they were written does not decide the pair.
  EXPECT_EQ(*conflict, (flags::AliasConflict{"max_num_batched_tokens", "max_prefill_tokens", "--max-prefill-tokens"}));
  EXPECT_EQ(conflict->message(),
            "recipe keys `max_num_batched_tokens` and `max_prefill_tokens` both render `--max-prefill-tokens`; set "
            "only one (they are aliases, and emitting the flag twice is not meaningful)");
  EXPECT_EQ(conflict->debug(),
            "AliasConflict { first: \"max_num_batched_tokens\", second: \"max_prefill_tokens\", flag: "
            "\"--max-prefill-tokens\" }");
  for (const char* key : {"max_prefill_tokens", "max_num_batched_tokens"}) {
    auto one = config({{key, ScalarValue{1024}}, {"port", ScalarValue{1}}});
    EXPECT_FALSE(flags::validate_no_alias_conflict(one)) << key;
    // The port comes first although it is neither first in the braces nor first by name; either
    // alias takes the same later place.
    EXPECT_EQ(flags::render(one).args, (Args{"--port", "1", "--max-prefill-tokens", "1024"})) << key;
  }
}

TEST(FlagsRender, TableOrderSwitchesSkipsAndUnmapped) {
  struct Case {
    ScalarMap settings;
    // Holds settings keys such as port, not flag spellings such as --port.
    std::vector<std::string_view> skip;
    Args args;
    Unmapped unmapped;
  };
  // A switch is a bare flag when its value is truthy: false and 0.0 drop it, while the string "no"
  // is not empty and turns it on. disable_tool_grammar is no switch and takes "true" as its
  // argument. A float keeps its fraction, so 8192.0 does not become 8192. Unknown keys come back
  // by name, a_typo before max_model_lenn. A skipped key appears in neither list.
  const std::vector<Case> cases = {
      {{{"port", ScalarValue{8000}}, {"enable_prefix_caching", ScalarValue{true}}, {"max_model_len", ScalarValue{4096}}},
       {},
       {"--port", "8000", "--max-seq-len", "4096", "--enable-prefix-caching"},
       {}},
      {{{"speculative", ScalarValue{false}}}, {}, {}, {}},
      {{{"speculative", ScalarValue{true}}}, {}, {"--speculative"}, {}},
      {{{"speculative", ScalarValue{0.0}}}, {}, {}, {}},
      {{{"speculative", ScalarValue{"no"}}}, {}, {"--speculative"}, {}},
      {{{"disable_tool_grammar", ScalarValue{true}}}, {}, {"--disable-tool-grammar", "true"}, {}},
      {{{"api_key", ScalarValue{"s3cret"}}}, {}, {"--auth-token", "s3cret"}, {}},
      {{{"gpu_memory_utilization", ScalarValue{0.9}}, {"max_model_len", ScalarValue{8192.0}}},
       {},
       {"--gpu-memory-utilization", "0.9", "--max-seq-len", "8192.0"},
       {}},
      {{{"max_model_lenn", ScalarValue{4096}}, {"a_typo", ScalarValue{true}}, {"port", ScalarValue{1}}},
       {},
       {"--port", "1"},
       {{"a_typo", "true"}, {"max_model_lenn", "4096"}}},
      {{{"port", ScalarValue{8000}}, {"host", ScalarValue{"0.0.0.0"}}}, {"port"}, {"--host", "0.0.0.0"}, {}},
      {{}, {"port"}, {}, {}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto rendered = flags::render(config(c.settings), c.skip);
    EXPECT_EQ(rendered.args, c.args);
    EXPECT_EQ(rendered.unmapped, c.unmapped);
  }
}

TEST(FlagsKeyForFlagSpelling, MapsEngineSpellingsThatAreNotKeys) {
  // Matching is exact: dashes, a leading -- or capitals give nothing. port and max_prefill_tokens
  // give nothing because they are settings keys already, so there is no other key to suggest.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"max_seq_len", "max_model_len"}, {"tp_size", "tensor_parallel"}, {"model_name", "served_model_name"},
      {"auth_token", "api_key"},        {"max_prefill_tokens", std::nullopt}, {"port", std::nullopt},
      {"block_size", std::nullopt},     {"max-seq-len", std::nullopt},        {"--max_seq_len", std::nullopt},
      {"", std::nullopt},               {"MAX_SEQ_LEN", std::nullopt},
  };
  for (const auto& [spelling, key] : cases) EXPECT_EQ(flags::key_for_flag_spelling(spelling), key) << spelling;
}

}  // namespace
}  // namespace nimbrel::core
