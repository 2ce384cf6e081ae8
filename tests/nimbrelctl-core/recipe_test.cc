/*
 * Checks how a recipe's YAML text becomes a Recipe and which recipes may be launched.
 * Recipe::parse fails on malformed text, wrong types, a missing model or container, and values
 * shaped like options. What it accepts can still be turned down by launchable(), which returns one
 * reason or nothing. Most tests add lines to kBase and go through parse_ok or parse_error; the
 * rest cover the qualified name, the content hash and the raw reader beneath.
 */
#include "nimbrelctl-core/recipe.h"

#include <gtest/gtest.h>

#include "nimbrelctl-core/recipe/raw.h"

namespace nimbrel::core {
namespace {

// Shared by both parse helpers. Tests that need another source assign it to the parsed recipe
// afterwards.
const RecipeSource kBuiltin{RecipeSource::Builtin{"test/r.yaml"}};

// A launchable recipe; tests append or replace lines.
const std::string kBase =
    "model: org/model\n"
    "runtime: nimbrel\n"
    "container: quendar/nimbrel-gb10:latest\n";

// gtest's ASSERT macros cannot be used in a function that returns a value, so a failed parse is
// recorded with EXPECT and an empty Recipe is returned. The caller's later checks then run against
// that empty recipe.
Recipe parse_ok(const std::string& text, const std::string& name = "r") {
  auto r = Recipe::parse(name, text, kBuiltin);
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().message());
  return r ? *r : Recipe{};
}

// An unexpected success gives an empty text, so the caller's comparison with a message fails as
// well.
std::string parse_error(const std::string& text, const std::string& name = "r") {
  auto r = Recipe::parse(name, text, kBuiltin);
  EXPECT_FALSE(r) << text;
  return r ? "" : r.error().message();
}

TEST(RecipeParse, ReadsTheKnownKeys) {
  Recipe r = parse_ok(
      "recipe_version: \"2\"\n"
      "model: nvidia/Gemma-4-31B-IT-NVFP4\n"
      "model_revision: main\n"
      "runtime: nimbrel\n"
      "runtime_version: 1.2\n"
      "container: quendar/nimbrel-gb10:latest\n"
      "mode: serve\n"
      "metadata:\n"
      "  description: from metadata\n"
      "  maintainer: quendar\n"
      "defaults:\n"
      "  port: 8888\n"
      "  gpu_memory_utilization: 0.90\n"
      "  speculative: true\n"
      "  kv_cache_dtype: fp8\n"
      "env:\n"
      "  B: 1\n"
      "  A: ~\n"
      "  C: 'x y'\n"
      "name: ignored\n"
      "zeta: [1]\n"
      "pre_exec: x\n",
      "gemma");
  // The name comes from the argument. The `name:` key in the text has no say and is listed among
  // the unknown keys below.
  EXPECT_EQ(r.name, "gemma");
  EXPECT_EQ(r.recipe_version, "2");
  EXPECT_EQ(r.model, "nvidia/Gemma-4-31B-IT-NVFP4");
  EXPECT_EQ(r.model_revision, "main");
  EXPECT_EQ(r.container, "quendar/nimbrel-gb10:latest");
  EXPECT_EQ(r.description, "from metadata");
  // Empty because the runtime is exactly `nimbrel`; any other runtime is remembered for
  // launchable() to report.
  EXPECT_EQ(r.foreign_runtime, std::nullopt);
  EXPECT_EQ(r.min_nodes, 1u);
  EXPECT_EQ(r.max_nodes, std::nullopt);
  // Each default keeps its YAML type: 0.90 is a floating-point value, 8888 an integer, true a
  // boolean and fp8 a text.
  EXPECT_EQ(r.defaults, (ScalarMap{{"gpu_memory_utilization", ScalarValue{0.9}},
                                   {"kv_cache_dtype", ScalarValue{"fp8"}},
                                   {"port", ScalarValue{8888}},
                                   {"speculative", ScalarValue{true}}}));
  // Env values are the texts as written, null spelling included.
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "~"}, {"B", "1"}, {"C", "x y"}}));
  // mode, runtime_version and metadata are known keys although no field is checked for them here.
  // pre_exec goes to the executable keys and must not appear in both lists.
  EXPECT_EQ(r.unknown_keys, (std::vector<std::string>{"name", "zeta"}));
  EXPECT_EQ(r.executable_keys, (std::vector<std::string>{"pre_exec"}));
  EXPECT_EQ(r.source, kBuiltin);
}

TEST(RecipeParse, TextFieldsTakeAnyScalarAndPlainNullIsAbsent) {
  Recipe r = parse_ok("model: 8\ncontainer: true\nruntime: nimbrel\nmodel_revision: ~\ndescription: 'null'\n");
  EXPECT_EQ(r.model, "8");
  EXPECT_EQ(r.container, "true");
  // Only a plain `~` or null means absent. In quotes, as in the description here and the revision
  // below, it is ordinary text.
  EXPECT_EQ(r.model_revision, std::nullopt);
  EXPECT_EQ(r.description, "null");

  Recipe quoted = parse_ok(kBase + "model_revision: \"~\"\n");
  EXPECT_EQ(quoted.model_revision, "~");

  // A description that is no text is no description.
  Recipe numeric = parse_ok(kBase + "metadata:\n  description: 5\n");
  EXPECT_EQ(numeric.description, std::nullopt);
  // The explicit tag does not turn the value into something other than text, unlike the plain
  // number above.
  Recipe tagged = parse_ok(kBase + "metadata:\n  description: !note tagged text\n");
  EXPECT_EQ(tagged.description, "tagged text");
  // The top-level description wins over the one in metadata.
  Recipe top = parse_ok(kBase + "description: top\nmetadata:\n  description: inner\n");
  EXPECT_EQ(top.description, "top");
}

// The minimum is at least 1, and cluster_only raises it to 2. solo_only sets the maximum to 1, and
// a maximum below the minimum is then lifted to it. With both flags set, 2 and 1 become 2 to 2;
// likewise min 3 with max 1 becomes 3 to 3.
TEST(RecipeParse, NodeRanges) {
  struct Case {
    std::string lines;
    std::uint32_t min;
    // nullopt means the recipe sets no upper limit.
    std::optional<std::uint32_t> max;
  };
  // 4294967295 is the largest value 32 bits hold, and one more is a parse error in the next test.
  // A null flag counts as false.
  const std::vector<Case> cases = {
      {"", 1, std::nullopt},
      {"min_nodes: 0\n", 1, std::nullopt},
      {"cluster_only: true\n", 2, std::nullopt},
      {"solo_only: true\nmax_nodes: 4\n", 1, 1},
      {"solo_only: true\ncluster_only: true\n", 2, 2},
      {"min_nodes: 3\nmax_nodes: 1\n", 3, 3},
      {"min_nodes: 2\nmax_nodes: 2\n", 2, 2},
      {"max_nodes: 4294967295\n", 1, 4294967295u},
      {"solo_only: ~\ncluster_only: False\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok(kBase + c.lines);
    EXPECT_EQ(r.min_nodes, c.min) << c.lines;
    EXPECT_EQ(r.max_nodes, c.max) << c.lines;
  }
}

TEST(RecipeParse, ParseErrorsNameTheRecipeAndWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kBase + "min_nodes: -1\n", "r: could not parse recipe: invalid value: integer `-1`, expected u32 at line 4"},
      {kBase + "max_nodes: 4294967296\n", "expected u32"},
      {kBase + "min_nodes: 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {kBase + "solo_only: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {kBase + "model: again\n", "r: could not parse recipe: duplicate field `model` at line 4 column 1"},
      {kBase + "defaults:\n  port: ~\n", "data did not match any variant of untagged enum ScalarValue at line 5"},
      {kBase + "defaults:\n  port:\n", "data did not match any variant of untagged enum ScalarValue"},
      {kBase + "defaults:\n  port: [1]\n", "data did not match any variant of untagged enum ScalarValue"},
      {kBase + "defaults: [1]\n", "invalid type: sequence, expected a map"},
      {kBase + "env:\n  A: [1]\n", "invalid type: sequence, expected a string"},
      {"model: [a]\ncontainer: c\n", "invalid type: sequence, expected a string"},
      {"- a\n- b\n", "invalid type: sequence, expected struct RawRecipe"},
      {"just text\n", "invalid type: string \"just text\", expected struct RawRecipe"},
      {"~\n", "expected struct RawRecipe"},
      {"", "r: could not parse recipe: EOF while parsing a value"},
      {kBase + "---\n" + kBase, "more than one document"},
      {kBase + "defaults: {port: 1\n", "at line "},
  };
  for (const auto& [text, message] : cases) {
    std::string got = parse_error(text);
    EXPECT_NE(got.find(message), std::string::npos) << text << "\ngot: " << got;
  }
}

// Only repeated known top-level keys are errors, as with `model` above. Inside defaults and env
// the later value wins, and a repeated unknown key is listed once.
TEST(RecipeParse, RepeatedKeysInsideMapsKeepTheLastValue) {
  Recipe r = parse_ok(kBase + "defaults:\n  port: 1\n  port: 2\nenv:\n  A: x\n  A: y\nextra: 1\nextra: 2\n");
  EXPECT_EQ(r.defaults.at("port"), ScalarValue{2});
  EXPECT_EQ(r.env.at("A"), "y");
  EXPECT_EQ(r.unknown_keys, (std::vector<std::string>{"extra"}));
}

TEST(RecipeParse, ModelAndContainerChecks) {
  const std::string runtime = "runtime: nimbrel\n";
  // The model is checked before the container, so a recipe with neither is told about the model.
  // Blank means nothing is left after trimming, which covers the wide space U+3000 too. The dash
  // check also looks past leading blanks: ' -x' is refused, and the message shows it with its
  // space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"container: c\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"model: '   '\ncontainer: c\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"model: \"\\u3000\\t\"\ncontainer: c\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"runtime: x\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"---\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"model: m\n", "r: recipe has no `container:` \u2014 there is no image to run"},
      {"model: m\ncontainer: ''\n", "r: recipe has no `container:` \u2014 there is no image to run"},
      {"model: ' -x'\ncontainer: c\n",
       "r: `model:  -x` starts with `-`, so it would be read as an option rather than a value. `RecipeId` forbids "
       "this for the same reason: a leading dash lets a name be parsed as a flag."},
      {"model: m\ncontainer: --privileged\n", "r: `container: --privileged` starts with `-`"},
  };
  // Only the beginning is compared, so a row may give just the part of the message that matters.
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text).substr(0, message.size()), message) << text;
}

TEST(RecipeError, DebugFormNamesTheCaseAndFields) {
  auto missing = Recipe::parse("r", "container: c\n", kBuiltin);
  ASSERT_FALSE(missing);
  // The debug form names the error case and its fields, so tests can tell cases apart without
  // relying on the wording of the message.
  EXPECT_EQ(missing.error().debug(), "MissingModel { name: \"r\" }");
  auto flag = Recipe::parse("r", "model: -m\ncontainer: c\n", kBuiltin);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().debug(), "FlagShaped { name: \"r\", field: \"model\", value: \"-m\" }");
  EXPECT_EQ(flag.error().name(), "r");
}

// The rows that break two rules pin the order of the checks: executable keys, runtime, name, node
// count, model, then env. A new check changes which reason users see, depending on where it is
// put.
TEST(RecipeLaunchable, FirstReasonWins) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;
    // "r" is valid as a container name, so only rows that set another name can trip the name
    // check.
    std::string name = "r";
  };
  // mc leaves the runtime out so that rows can choose it, and ok adds the accepted one. bad_model
  // has a model without an organisation, to show which checks come before the model's.
  const std::string mc = "model: org/m\ncontainer: c\n";
  const std::string ok = mc + "runtime: nimbrel\n";
  const std::string bad_model = "model: m\ncontainer: c\nruntime: nimbrel\n";
  // Executable keys are listed in a fixed order: builder stands first in the text, yet pre_exec is
  // reported first. Env entries are checked in key order, not as written, so `A B` is reported
  // before TRANSFORMERS_OFFLINE, and HF_HUB_OFFLINE before ZED. Names match by exact case, so
  // hf_hub_offline passes. The limit is 65535 nodes: that many pass, and 65536 do not.
  const std::vector<Case> cases = {
      {mc + "runtime: nimbrel\n", std::nullopt},
      {mc + "runtime: nimbrel\nunknown_thing: 1\n", std::nullopt},
      {mc + "runtime: vllm\nmods: [x]\n",
       "recipe carries executable-content keys [mods]. nimbrelctl never runs recipe-supplied commands \u2014 a "
       "recipe that can run commands can be turned against the people who launch it. Move the work into explicit "
       "recipe fields, or run it yourself before launching."},
      {mc + "runtime: nimbrel\nbuilder: b\npre_exec: p\n", "recipe carries executable-content keys [pre_exec, builder]."},
      {mc + "runtime: Nimbrel\n", "recipe targets runtime `Nimbrel`; nimbrelctl launches the `nimbrel` runtime only"},
      {mc + "runtime: ' nimbrel'\n", "recipe targets runtime ` nimbrel`;"},
      {mc,
       "recipe declares no `runtime:` (schema version 2). nimbrelctl does not guess what to execute from a command "
       "template."},
      {mc + "runtime: ''\n", "recipe declares no `runtime:` (schema version 2)."},
      {mc + "runtime: ~\nrecipe_version: '1'\n", "recipe declares no `runtime:` (schema version 1)."},
      // What every launch of the recipe would refuse, whatever its settings
      // and wherever it runs.
      {mc + "runtime: Nimbrel\n", "recipe targets runtime `Nimbrel`", "family/model"},
      {ok,
       "a launched recipe's name becomes its container's name, and this one cannot (recipe id contains a "
       "character that is not [a-z0-9.-]: '/'). Rename the recipe file to launch it",
       "family/model"},
      {ok, "a launched recipe's name becomes its container's name, and this one cannot (", "Upper"},
      {ok + "min_nodes: 65535\n", std::nullopt},
      {ok + "min_nodes: 65536\n", "recipe requires 65536 nodes, and no launch spans more than 65535."},
      {ok + "min_nodes: 4294967295\nenv:\n  HF_HUB_OFFLINE: '0'\n",
       "recipe requires 4294967295 nodes, and no launch spans more than 65535. Lower `min_nodes` in the recipe"},
      {bad_model + "min_nodes: 65536\n", "recipe requires 65536 nodes"},
      {bad_model + "env:\n  HF_HUB_OFFLINE: '0'\n", "the model \"m\" is not a model hub id."},
      {ok + "env:\n  HF_HUB_OFFLINE: '0'\n  ZED: \"a\\0b\"\n", "a recipe may not set HF_HUB_OFFLINE."},
      {ok + "env:\n  A: \"a\\0b\"\n  HF_HUB_OFFLINE: '0'\n", "the recipe's env `A` holds a NUL byte"},
      {ok + "env:\n  HF_HUB_OFFLINE: '0'\n",
       "a recipe may not set HF_HUB_OFFLINE. Offline-by-default is the operator's policy, not the recipe's \u2014 a "
       "recipe that could flip it could also decide, silently, that this launch may reach the network"},
      {ok + "env:\n  TRANSFORMERS_OFFLINE: '1'\n  A B: x\n", "a recipe may not set \"A B\". A variable's name is"},
      {ok + "env:\n  hf_hub_offline: '0'\n  NCCL_DEBUG: WARN\n", std::nullopt},
      {ok + "defaults:\n  max_num_batched_tokens: 1\n  max_prefill_tokens: 2\n",
       "recipe keys `max_num_batched_tokens` and `max_prefill_tokens` both render `--max-prefill-tokens`"},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok(c.text, c.name);
    auto reason = r.launchable();
    // is_launchable() must agree with launchable() in every row, including those without a reason.
    EXPECT_EQ(r.is_launchable(), !c.reason.has_value()) << c.text;
    if (!c.reason) continue;
    ASSERT_TRUE(reason) << c.text;
    EXPECT_EQ(reason->message().substr(0, c.reason->size()), *c.reason) << c.text;
  }
  auto both = parse_ok(mc + "builder: b\npre_exec: p\n").launchable();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->debug(), "ExecutableContent { keys: [\"pre_exec\", \"builder\"] }");
}

// The model is handed to the engine and printed in the command that fetches
// it, so only what the hub itself would accept as an id is launched.
TEST(RecipeLaunchable, TheModelIsAHubId) {
  // Two layers of escapes apply: `\\n` in the C++ literal reaches YAML as `\n`, which the double
  // quotes turn into a real line feed. The length limit counts the whole id: "o/" and 94 letters
  // make 96 characters and pass, and 95 letters make 97 and fail. An underscore may begin or end a
  // part, but a dash or a dot may not.
  struct Case {
    std::string model;  // as written in a double-quoted YAML text
    bool launchable;
  } cases[] = {
      {"nvidia/Gemma-4-31B-IT-NVFP4", true},
      {"Qwen/Qwen3.5-0.8B", true},
      {"a_b/c.d-e_f", true},
      {"_o/_n_", true},
      {"o/" + std::string(94, 'n'), true},
      {"o/" + std::string(95, 'n'), false},
      {"plainmodel", false},
      {"org/", false},
      {"/name", false},
      {"org/name/extra", false},
      {"./x", false},
      {"~x/y", false},
      {"org/.x", false},
      {"org/x.", false},
      {"org/-x", false},
      {"org/x-", false},
      {"org/a--b", false},
      {"org/a..b", false},
      {"org/a b", false},
      {"org/caf\u00e9", false},
      {"org/x\u200f", false},
      {"acme/x;echo${IFS}PWNED", false},
      {"acme/x$(id)", false},
      {"acme/x`id`", false},
      {"acme/x'y", false},
      {"acme/x\\nhf download evil/x", false},
      {"acme/x\\e[2J", false},
      {"acme/x\\0", false},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok("model: \"" + c.model + "\"\ncontainer: c\nruntime: nimbrel\n");
    EXPECT_EQ(r.is_launchable(), c.launchable) << c.model;
  }

  // The reason shows the model as it is, escaped: a line feed in it cannot
  // start a line that looks like a command of the program's.
  auto reason = parse_ok("model: \"acme/x\\nhf download evil/x\\u202e\\\"\"\ncontainer: c\nruntime: nimbrel\n")
                    .launchable();
  ASSERT_TRUE(reason);
  // The line feed is shown as `\n`, the direction mark U+202E as its three UTF-8 bytes and the
  // quote with a backslash, so the message stays on one line.
  EXPECT_EQ(reason->message(),
            "the model \"acme/x\\nhf download evil/x\\xe2\\x80\\xae\\\"\" is not a model hub id. A launch hands the "
            "model to the engine, and shows the command that downloads it, so it must be one: an organisation and a "
            "name joined by `/`, each of ASCII letters, digits, `-`, `_` and `.`, beginning and ending with a letter, "
            "a digit or `_`, without `--` or `..`, at most 96 characters. Fix `model:` in the recipe");
  // Unlike the message, the debug form escapes the quote but keeps the line feed and U+202E as
  // they are.
  EXPECT_EQ(reason->debug(), "BadModel { model: \"acme/x\nhf download evil/x\u202e\\\"\" }");
}

// A NUL ends an argument and an environment entry: the container would run
// with a shorter text than the recipe holds.
TEST(RecipeLaunchable, ANulInATextTheLaunchPassesOnIsRefused) {
  // field is the wording the message uses for the place of the NUL; nullopt marks a recipe that
  // stays launchable. The \x01 row shows that other control characters in env values are let
  // through.
  struct Case {
    std::string yaml;
    std::optional<std::string> field;
  } cases[] = {
      {"env:\n  ZED: \"a\\0b\"\n", "env `ZED`"},
      {"env:\n  ZED: \"\\0\"\n", "env `ZED`"},
      {"env:\n  ZED: \"a\\x01b\"\n", std::nullopt},
      {"defaults:\n  served_model_name: \"m\\0x\"\n", "default `served_model_name`"},
      {"defaults:\n  port: 8000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reason = parse_ok(kBase + c.yaml).launchable();
    ASSERT_EQ(reason.has_value(), c.field.has_value()) << c.yaml;
    if (!c.field) continue;
    EXPECT_EQ(reason->message(), "the recipe's " + *c.field +
                                     " holds a NUL byte, where an argument or a variable of the container's "
                                     "environment ends: the container would get it cut short. Remove the NUL from "
                                     "the recipe")
        << c.yaml;
  }
  // The container is tested apart from the table because kBase already has a `container:` line,
  // and repeating a known top-level key is a parse error.
  auto container = parse_ok("model: org/m\nruntime: nimbrel\ncontainer: \"img:1\\0x\"\n").launchable();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->debug(), "HoldsNul { field: \"`container`\" }");
}

TEST(RecipeQualifiedName, FollowsTheSource) {
  Recipe r = parse_ok(kBase, "gemma-4-31b-nvfp4");
  EXPECT_EQ(r.qualified_name(), "@nimbrel/gemma-4-31b-nvfp4");
  // Built-in recipes take the prefix @nimbrel and registry recipes that of their registry. A local
  // recipe is named by its path alone, without the recipe's name.
  r.source = RecipeSource{RecipeSource::Registry{"lab", "https://example.org/lab.git"}};
  EXPECT_EQ(r.qualified_name(), "@lab/gemma-4-31b-nvfp4");
  r.source = RecipeSource{RecipeSource::Local{"./my.yaml"}};
  EXPECT_EQ(r.qualified_name(), "./my.yaml");
}

TEST(RecipeContentHash, IsStableAndSensitiveToLaunchContentOnly) {
  const std::string text = kBase + "defaults:\n  port: 8888\n";
  const std::string hash = parse_ok(text).content_hash();
  // 64 lower-case hex digits, which is 256 bits.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Changes that must change the hash.
  const std::vector<std::string> different = {
      kBase + "defaults:\n  port: '8888'\n",
      kBase + "defaults:\n  port: 8888.0\n",
      kBase + "defaults:\n  port: 8889\n",
      kBase + "defaults:\n  port: 8888\n  host: 0.0.0.0\n",
      kBase + "defaults:\n  port: 8888\nmodel_revision: none\n",
      kBase + "defaults:\n  port: 8888\nmodel_revision: ''\n",
      kBase + "defaults:\n  port: 8888\nrecipe_version: '1'\n",
      kBase + "defaults:\n  port: 8888\nenv:\n  A: b\n",
      kBase + "defaults:\n  port: 8888\nmax_nodes: 1\n",
      "model: org/model\nruntime: nimbrel\ncontainer: quendar/nimbrel-gb10:dev\ndefaults:\n  port: 8888\n",
      "model: org/model2\nruntime: nimbrel\ncontainer: quendar/nimbrel-gb10:latest\ndefaults:\n  port: 8888\n",
      "model: org/model\nruntime: vllm\ncontainer: quendar/nimbrel-gb10:latest\ndefaults:\n  port: 8888\n",
      "model: org/model\ncontainer: quendar/nimbrel-gb10:latest\ndefaults:\n  port: 8888\n",
  };
  // The type of a default counts, not just its look: '8888', 8888.0 and 8888 all hash differently.
  // So does an absent revision against an empty one, and the text `none` is a revision like any
  // other.
  for (const auto& t : different) EXPECT_NE(parse_ok(t).content_hash(), hash) << t;

  // Changes that must not.
  const std::vector<std::string> same = {
      text + "description: words\n",
      text + "metadata:\n  description: words\n  maintainer: x\n",
      text + "unknown: 1\n",
      text + "mods: [x]\n",
      text + "runtime_version: 3\nmode: m\ncommand: c\n",
      text + "min_nodes: 0\n",
  };
  // The hash is taken from the parsed values: `min_nodes: 0` is read as 1, the same as leaving it
  // out. `mods` makes a recipe unlaunchable, yet it does not change the hash.
  for (const auto& t : same) EXPECT_EQ(parse_ok(t).content_hash(), hash) << t;

  // Neither the name nor the source counts, so the same content from two places has one hash.
  Recipe other_source = parse_ok(text, "another-name");
  other_source.source = RecipeSource{RecipeSource::Registry{"lab", "u"}};
  EXPECT_EQ(other_source.content_hash(), hash);

  // The written form of a node range does not count, only the range.
  EXPECT_EQ(parse_ok(kBase + "solo_only: true\ncluster_only: true\n").content_hash(),
            parse_ok(kBase + "min_nodes: 2\nmax_nodes: 2\n").content_hash());
}

// read_raw does not ask for a model or container; those checks belong to Recipe::parse.
TEST(RawRecipe, UnknownKeysLeaveOutExecutableContent) {
  auto raw = recipe::read_raw("mods: 1\nzz: 2\nbuilder_config: 3\naa: 4\nname: n\n");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->unknown_keys(), (std::vector<std::string>{"aa", "name", "zz"}));
  // All five keys stay in `other`. unknown_keys() drops mods and builder_config from them and
  // returns the remaining three sorted.
  EXPECT_EQ(raw->other.size(), 5u);
  // The raw value keeps the text as written and is not turned into a number.
  EXPECT_EQ(raw->other.at("zz").text, "2");
}

}  // namespace
}  // namespace nimbrel::core
