#include "nimbrelctl-core/registry_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "nimbrelctl-core/recipes_data.h"
#include "tests/fakes/counting_files.h"
#include "tests/fakes/files.h"
#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

TEST(RecipeRefParse, ReadsTheThreeForms) {
  using B = RecipeRef::Bare;
  using Q = RecipeRef::Qualified;
  using P = RecipeRef::Path;
  struct Case {
    const char* text;
    RecipeRef want;
  };
  for (const Case& c : {
           Case{"", {B{""}}},
           Case{"qwen3-8b", {B{"qwen3-8b"}}},
           Case{" Qwen ", {B{" Qwen "}}},
           Case{"@lab/qwen", {Q{"lab", "qwen"}}},
           Case{"@lab/family/qwen", {Q{"lab", "family/qwen"}}},
           Case{"@lab", {B{"@lab"}}},
           Case{"@lab/", {P{"@lab/"}}},
           Case{"@/qwen", {P{"@/qwen"}}},
           Case{"./qwen.yaml", {P{"./qwen.yaml"}}},
           Case{"qwen.yml", {P{"qwen.yml"}}},
           Case{"qwen.yaml", {P{"qwen.yaml"}}},
           Case{"lab/qwen", {P{"lab/qwen"}}},
       }) {
    EXPECT_EQ(RecipeRef::parse(c.text), c.want) << c.text;
  }
}

constexpr const char* kGood = "model: org/m\ncontainer: img:1\nruntime: nimbrel\n";

// Remote registries a, b and c as clones on disk, read through the real
// file system.
class Resolution : public ::testing::Test {
 protected:
  RemoteRegistry remote(const std::string& name, const std::vector<std::pair<std::string, std::string>>& recipes) {
    for (const auto& [file, text] : recipes) dir.write(name + "/recipes/" + file + ".yaml", text);
    RemoteRegistry r;
    r.name = name;
    r.url = "file:///srv/" + name;
    r.path = dir.path() / name;
    return std::move(r).with_fs(shared_fs);
  }
  std::string resolve_error(std::string_view ref) const {
    auto got = set.resolve(RecipeRef::parse(ref));
    EXPECT_FALSE(got) << ref << " resolved";
    return got ? "" : got.error().message();
  }

  TempDir dir;
  std::shared_ptr<const io::FileSystem> shared_fs = std::make_shared<io::StdFileSystem>();
  RegistrySet set;
  std::string builtin_name = std::string(recipes_data::all().front().name);
};

TEST_F(Resolution, ListsBuiltinFirstThenRemotesInSetOrder) {
  set.remotes = {remote("b", {{"zeta", kGood}, {"alpha", kGood}}), remote("a", {{"mid", kGood}})};
  set.remotes.push_back(remote("empty", {}));  // no recipe directory at all
  auto listing = set.list();
  auto builtins = recipes_data::all();
  ASSERT_EQ(listing.size(), builtins.size() + 3);
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    EXPECT_EQ(listing[i].name, builtins[i].name);
    EXPECT_EQ(listing[i].registry, "nimbrel");
  }
  EXPECT_EQ(std::vector<ListedRecipe>(listing.end() - 3, listing.end()),
            (std::vector<ListedRecipe>{{"alpha", "b"}, {"zeta", "b"}, {"mid", "a"}}));
}

TEST_F(Resolution, CompiledInRecipeWinsOverARemoteOneOfTheSameName) {
  set.remotes = {remote("a", {{builtin_name, kGood}}), remote("b", {{builtin_name, kGood}})};
  for (const std::string& ref : {builtin_name, "@nimbrel/" + builtin_name}) {
    auto got = set.resolve(RecipeRef::parse(ref));
    ASSERT_TRUE(got) << ref << ": " << got.error().message();
    EXPECT_TRUE(std::holds_alternative<RecipeSource::Builtin>(got->source.origin)) << ref;
    EXPECT_EQ(got->name, builtin_name);
  }
  auto remote_one = set.resolve(RecipeRef::parse("@b/" + builtin_name));
  ASSERT_TRUE(remote_one);
  EXPECT_EQ(remote_one->source, (RecipeSource{RecipeSource::Registry{"b", "file:///srv/b"}}));
}

TEST_F(Resolution, BareNameInOneRemoteLoadsIt) {
  set.remotes = {remote("a", {{"only-here", kGood}}), remote("b", {{"other", kGood}})};
  auto got = set.resolve(RecipeRef::parse("only-here"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->qualified_name(), "@a/only-here");
}

TEST_F(Resolution, AmbiguousNameListsEveryHolderAndSuggestsTheFirst) {
  set.remotes = {remote("a", {{"shared", kGood}}), remote("b", {{"shared", kGood}})};
  EXPECT_EQ(resolve_error("shared"),
            "`shared` is ambiguous \u2014 it exists in a and b. Qualify it, e.g. `@a/shared`.");
  set.remotes.push_back(remote("c", {{"shared", kGood}}));
  EXPECT_EQ(resolve_error("shared"),
            "`shared` is ambiguous \u2014 it exists in a and b and c. Qualify it, e.g. `@a/shared`.");
}

TEST_F(Resolution, UnknownRegistrySuggestsCloseRegistryNames) {
  set.remotes = {remote("my-lab", {{"x", kGood}})};
  EXPECT_EQ(resolve_error("@nimbrl/x"), "no registry named `nimbrl`. Did you mean nimbrel?");
  EXPECT_EQ(resolve_error("@my-lib/x"), "no registry named `my-lib`. Did you mean my-lab?");
  EXPECT_EQ(resolve_error("@elsewhere/x"), "no registry named `elsewhere`");
}

TEST_F(Resolution, MissingRecipeSuggestionsComeFromTheRightRegistries) {
  set.remotes = {remote("a", {{"llama-small", kGood}}), remote("b", {{"llama-smal1", kGood}})};
  // In a remote registry: only that registry's names.
  EXPECT_EQ(resolve_error("@a/llama-smell"), "no recipe named `llama-smell` in registry `a`. Did you mean llama-small?");
  // In the built-in registry: the names of every registry.
  EXPECT_EQ(resolve_error("@nimbrel/llama-smell"),
            "no recipe named `llama-smell` in registry `nimbrel`. Did you mean llama-small, llama-smal1?");
  EXPECT_EQ(resolve_error("llama-smell"), "no recipe named `llama-smell`. Did you mean llama-small, llama-smal1?");
  EXPECT_EQ(resolve_error("@a/zzzzzzzz"), "no recipe named `zzzzzzzz` in registry `a`");
}

// A name is offered once however many registries hold it, and never when
// its registry would refuse to load it.
TEST_F(Resolution, SuggestionsNameEachLoadableRecipeOnce) {
  RemoteRegistry again = remote("a2", {{"v4", kGood}});
  again.name = "a";  // a hand-edited file may name two registries alike
  set.remotes = {remote("a", {{"v1", kGood}, {"V2", kGood}}), remote("b", {{"v1", kGood}, {"v3", kGood}}), again};
  EXPECT_EQ(resolve_error("v9"), "no recipe named `v9`. Did you mean v1, v3, v4?");
  EXPECT_EQ(resolve_error("@nimbrel/v9"), "no recipe named `v9` in registry `nimbrel`. Did you mean v1, v3, v4?");
  EXPECT_EQ(resolve_error("@a/v9"), "no recipe named `v9` in registry `a`. Did you mean v1?");
  EXPECT_EQ(resolve_error("@c/x"), "no registry named `c`. Did you mean a, b?");
}

TEST_F(Resolution, PathReferencesAreNeverResolved) {
  dir.write("local.yaml", kGood);
  set.remotes = {remote("a", {{"local", kGood}})};
  for (std::string ref : {(dir.path() / "local.yaml").string(), std::string("local.yaml"), std::string("local.yml"),
                          std::string("a/local")}) {
    EXPECT_EQ(resolve_error(ref), "no recipe named `" + ref + "`");
  }
}

TEST_F(Resolution, BrokenRecipeGivesItsOwnErrorWithTheYamlCause) {
  set.remotes = {remote("a", {{"broken", "model: [unclosed\n"}})};
  auto got = set.resolve(RecipeRef::parse("@a/broken"));
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<ResolveError::Recipe>(got.error().error));
  EXPECT_TRUE(got.error().message().starts_with("broken: could not parse recipe: ")) << got.error().message();
  // Printed as a chain, each part once.
  Error e = got.error().to_error();
  EXPECT_EQ(e.message(), "broken: could not parse recipe");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.joined(), got.error().message());

  auto not_found = set.resolve(RecipeRef::parse("@a/missing"));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().to_error().cause(), nullptr);
}

// Every listed file comes back, in listing order, read or with why not;
// and however many files a registry holds, its clone is resolved once and
// each file read once.
TEST_F(Resolution, ReadAllReadsEachFileOnceAndResolvesEachCloneOnce) {
  auto counting = std::make_shared<testing::CountingFiles>();
  shared_fs = counting;
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("r{:03}", i), kGood);
  set.remotes = {remote("a", many), remote("b", {{"Upper", kGood}, {"broken", "model: [\n"}})};
  fs::create_symlink("/etc/passwd", dir.path() / "b/recipes/passwd.yaml");
  fs::create_symlink("loop.yaml", dir.path() / "b/recipes/loop.yaml");

  const auto read = set.read_all();
  EXPECT_EQ(counting->resolutions, 2u);
  EXPECT_EQ(counting->reads, 304u);
  const auto listing = set.list();
  ASSERT_EQ(read.size(), listing.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, listing[i].name);
    EXPECT_EQ(read[i].registry, listing[i].registry);
  }
  const auto in_b = std::vector<ReadRecipe>(read.end() - 4, read.end());
  EXPECT_EQ(in_b[0].name, "Upper");
  ASSERT_TRUE(in_b[0].recipe) << "read; its name is the recipe's own concern";
  EXPECT_EQ(in_b[1].name, "broken");
  EXPECT_TRUE(in_b[1].recipe.error().message().starts_with("broken: could not parse recipe: "));
  EXPECT_EQ(in_b[2].name, "loop");
  EXPECT_TRUE(in_b[2].recipe.error().message().starts_with("loop: could not read recipe: "))
      << in_b[2].recipe.error().message();
  EXPECT_EQ(in_b[3].name, "passwd");
  EXPECT_NE(in_b[3].recipe.error().message().find(", outside " + (dir.path() / "b").string()), std::string::npos);
}

// A mistyped name is compared with every name once: with 100,000 recipes
// (listed, never read) a comparison of every name with every other, as
// removing duplicates by search did, takes well over half a minute; once
// each, a fraction of a second.
TEST(TypoInAHugeRegistry, CostsTimeInProportionToTheNames) {
  auto files = std::make_shared<testing::FakeFiles>();
  auto& names = files->listed["/clone/recipes"];
  for (int i = 0; i < 100'000; ++i) names.push_back(fmt::format("/clone/recipes/model-{:06}.yaml", i));
  RemoteRegistry huge;
  huge.name = "huge";
  huge.url = "file:///srv/huge";
  huge.path = "/clone";
  RegistrySet set;
  set.remotes.push_back(std::move(huge).with_fs(files));
  const std::string builtin(recipes_data::all().front().name);
  const std::string typo = builtin.substr(0, builtin.size() - 1);

  // The thread's own processor time, not the wall clock's: on a loaded
  // machine the wall clock also counts the time other programs ran.
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = cpu_now();
  auto got = set.resolve(RecipeRef::parse(typo));
  const auto took = cpu_now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("no recipe named `" + typo + "`. Did you mean " + builtin))
      << got.error().message();
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace nimbrel::core
