#include "nimbrelctl-core/recipes_data.h"

#include <gtest/gtest.h>

#include "nimbrelctl-core/recipe.h"

namespace nimbrel::core {
namespace {

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& f : recipes_data::all()) out.emplace_back(f.name);
  return out;
}

std::size_t index_of(const std::vector<std::string>& v, const std::string& name) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), name) - v.begin());
}

TEST(RecipesData, ListsEveryRecipeInNameOrder) {
  auto all = names();
  ASSERT_EQ(all.size(), 31u);
  EXPECT_EQ(all.front(), "deepseek-v4-flash-nvfp4-ep2");
  EXPECT_EQ(all.back(), "qwen3.8-flash-next-nvfp4");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_LT(index_of(all, "qwen3-vl-30b-a3b-nvfp4"), index_of(all, "qwen3.5-0.8b-bf16-nimbrel"));
  EXPECT_LT(index_of(all, "qwen3.6-27b-fp8"), index_of(all, "qwen3.6-27b-fp8-mtp"));
  EXPECT_LT(index_of(all, "qwen3.8-27b-nvfp4-unsloth"), index_of(all, "qwen3.8-27b-nvfp4-unsloth-bfcl"));
}

TEST(RecipesData, GetsOnlyByExactName) {
  auto f = recipes_data::get("gemma-4-31b-nvfp4");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, "gemma4/gemma-4-31b-nvfp4.yaml");
  EXPECT_EQ(f->name, "gemma-4-31b-nvfp4");
  EXPECT_NE(f->contents.find("model: nvidia/Gemma-4-31B-IT-NVFP4"), std::string_view::npos);
  for (const char* miss : {"gemma-4-31b-nvfp4.yaml", "gemma4/gemma-4-31b-nvfp4.yaml", "gemma4", "Gemma-4-31b-nvfp4",
                           " gemma-4-31b-nvfp4", ""})
    EXPECT_FALSE(recipes_data::get(miss)) << miss;
}

TEST(RecipesData, EveryRecipeParsesAndOnlyTheVersionOneFilesAreRefused) {
  const std::string refusal =
      "recipe carries executable-content keys [mods]. nimbrelctl never runs recipe-supplied commands \u2014 a "
      "recipe that can run commands can be turned against the people who launch it. Move the work into explicit "
      "recipe fields, or run it yourself before launching.";
  for (const auto& f : recipes_data::all()) {
    auto r = Recipe::parse(f.name, f.contents, RecipeSource{RecipeSource::Builtin{std::string(f.path)}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->qualified_name(), "@nimbrel/" + std::string(f.name));
    EXPECT_TRUE(r->description.has_value()) << f.name;
    EXPECT_EQ(r->defaults.at("host"), ScalarValue{"0.0.0.0"}) << f.name;
    bool version_one = f.name.starts_with("diffusion-gemma");
    EXPECT_EQ(r->recipe_version, version_one ? "1" : "2") << f.name;
    auto reason = r->launchable();
    if (version_one) {
      ASSERT_TRUE(reason) << f.name;
      EXPECT_EQ(reason->message(), refusal);
      EXPECT_EQ(r->unknown_keys, (std::vector<std::string>{"name"}));
      EXPECT_EQ(r->max_nodes, 1u);
      EXPECT_EQ(r->defaults.at("port"), ScalarValue{8009});
    } else {
      EXPECT_FALSE(reason) << f.name << ": " << reason->message();
      EXPECT_TRUE(r->unknown_keys.empty()) << f.name;
      EXPECT_EQ(r->defaults.at("port"), ScalarValue{8888}) << f.name;
      EXPECT_EQ(r->max_nodes, r->min_nodes) << f.name;
    }
  }
}

TEST(RecipesData, TwoMachineRecipes) {
  for (const char* name : {"deepseek-v4-flash-nvfp4-ep2", "minimax-m2.7-nvfp4-ep2", "qwen3.5-122b-a10b-nvfp4-ep2"}) {
    auto f = recipes_data::get(name);
    ASSERT_TRUE(f) << name;
    auto r = Recipe::parse(f->name, f->contents, RecipeSource{RecipeSource::Builtin{std::string(f->path)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->min_nodes, 2u) << name;
    EXPECT_EQ(r->max_nodes, 2u) << name;
  }
}

// The hash is what ranks of a cluster compare: these values must not move
// between releases, or machines of a mixed fleet refuse each other.
TEST(RecipesData, ContentHashGoldenValues) {
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"gemma-4-31b-nvfp4", "393b80dce2826d6905dc511e7e2aa2851bb3642c39f2becb190e8f09be784f89"},
      {"qwen3.8-27b-nvfp4-throughput", "09756be92e90677fa9970c4d5707048717b32a0247cfa86d0a8ae64223cea2f3"},
  };
  for (const auto& [name, hash] : golden) {
    auto f = recipes_data::get(name);
    ASSERT_TRUE(f) << name;
    auto r = Recipe::parse(f->name, f->contents, RecipeSource{RecipeSource::Builtin{std::string(f->path)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_hash(), hash) << name;
  }
}

}  // namespace
}  // namespace nimbrel::core

namespace nimbrel::core::recipes_data {
namespace {

TEST(RecipesDataSelect, KeepsYamlFilesAtAnyDepthInTreeOrder) {
  const std::string bad_utf8 = "model: \xff\n";
  const EmbeddedFile tree[] = {
      {"b/same.yaml", "from b"},
      {"a-b/same.yaml", "from a-b"},
      {"a/deeper/nested/x.yaml", "nested"},
      {"a/same.yaml", "from a"},
      {"a/other.yml", "yml"},
      {"a/notes.md", "md"},
      {"a/.yaml", "hidden without extension"},
      {"a/UPPER.YAML", "upper"},
      {"a/bad.yaml", bad_utf8},
      {"a/v.1.yaml", "two dots"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const RecipeFile& f : select(tree)) got.emplace_back(f.name, f.path);
  // Equal names keep tree order: "a" before "a-b" before "b".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"same", "a/same.yaml"},
                                                                   {"same", "a-b/same.yaml"},
                                                                   {"same", "b/same.yaml"},
                                                                   {"v.1", "a/v.1.yaml"},
                                                                   {"x", "a/deeper/nested/x.yaml"}}));
}

}  // namespace
}  // namespace nimbrel::core::recipes_data
