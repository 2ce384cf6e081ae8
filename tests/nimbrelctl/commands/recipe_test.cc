// recipe list|show|search and the top-level spellings, end to end.
#include "nimbrelctl/commands/recipe.h"

#include <gtest/gtest.h>

#include <regex>

#include "nimbrelctl-protocol/version.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

// The reason that both the listing and the show output must give for `old`, which is written in
// schema version 1 and has no runtime.
const std::string kNoRuntime =
    "recipe declares no `runtime:` (schema version 1). nimbrelctl does not guess what to execute from a command "
    "template.";

class RecipeCommands : public UserCommands {
 protected:
  void SetUp() override {
    UserCommands::SetUp();
    // Each recipe has a use below: zeta needs two nodes, ab has a description with accented
    // capitals and two lines, and old cannot be launched. The doubled backslashes leave \n for the
    // YAML parser, which turns it into a real line feed.
    add_registry("lab", {{"zeta", recipe_yaml("org/zeta", "min_nodes: 2\n")},
                         {"ab", recipe_yaml("org/ab", "description: \"\u00c9T\u00c9 line one\\nline two\\n\"\n")},
                         {"old", "recipe_version: \"1\"\nmodel: org/old\ncontainer: c\n"}});
  }
};

TEST_F(RecipeCommands, ListKeepsLaunchableRecipesOfTheRegistryAndCountsTheHiddenOnes) {
  // The short spelling `list` must give the same bytes as `recipe list`. Of the three recipes in
  // lab only old is hidden, hence the count of 1.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"recipe", "list", "--registry", "lab"},
                                               std::vector<std::string>{"list", "--registry", "lab"}}) {
    auto r = nimbrelctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "NAME  REGISTRY  NODES   MODEL\n"
              "ab    lab       1       org/ab\n"
              "zeta  lab       2       org/zeta\n"
              "\n"
              "1 recipe(s) hidden because they cannot be launched; use --all\n");
  }
}

TEST_F(RecipeCommands, ListAllShowsWhyARecipeCannotBeLaunched) {
  // With --all, old takes its place by name between ab and zeta with its reason beneath, and the
  // line that counts hidden recipes is gone.
  auto r = nimbrelctl({"recipe", "list", "--registry", "lab", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME  REGISTRY  NODES   MODEL\n"
            "ab    lab       1       org/ab\n"
            "old   lab       1       org/old\n"
            "      \u2514\u2500 not launchable: " + kNoRuntime + "\n"
            "zeta  lab       2       org/zeta\n");
}

TEST_F(RecipeCommands, ListWithoutFilterPutsTheBuiltInRecipeBeforeARemoteOneOfTheSameName) {
  add_registry("mirror-of-builtins", {{"qwen3.5-0.8b-bf16-nimbrel", recipe_yaml("Qwen/Qwen3.5-0.8B")}});
  auto r = nimbrelctl({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The name column is as wide as the longest built-in name; a label longer
  // than its column pushes the rest of the row right.
  std::smatch builtin, remote;
  // The leading line feed ties the match to the start of a row, and ` +` allows for a name column
  // whose width depends on the built-in names. The 7 letters of nimbrel are padded to 8 and
  // followed by the two-space gap.
  ASSERT_TRUE(std::regex_search(r.out, builtin, std::regex("\nqwen3\\.5-0\\.8b-bf16-nimbrel +nimbrel   1       Qwen/")));
  ASSERT_TRUE(std::regex_search(r.out, remote, std::regex("\nqwen3\\.5-0\\.8b-bf16-nimbrel +mirror-of-builtins  1       Qwen/")));
  // position(0) is the offset of the whole match in r.out, so the smaller one is the earlier row.
  // Both match objects point into r.out, which must stay unchanged while they are used.
  EXPECT_LT(builtin.position(0), remote.position(0));
  EXPECT_LT(r.out.find("\nab "), r.out.find("\nzeta "));
  // A filter that fits no registry gives an ordinary line on standard output.
  EXPECT_EQ(nimbrelctl({"list", "--registry", "nope"}).out, "no recipes matched\n");
}

TEST_F(RecipeCommands, ShowPrintsTheFieldsDescriptionSettingsAndUnknownKeys) {
  // The description is a, an empty line and b. The carriage return is dropped, and the empty line
  // still gets its two-space indent. The settings are given with max_model_len first but are
  // printed in alphabetical order.
  add_registry("more", {{"full", recipe_yaml("org/full",
                                             "max_nodes: 3\ndescription: \"a\\r\\n\\nb\\n\"\nflavour: x\n"
                                             "defaults:\n  max_model_len: 8192\n  gpu_memory_utilization: 0.5\n")}});
  auto r = nimbrelctl({"show", "@more/full"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "name:        full\n"
            "qualified:   @more/full\n"
            "model:       org/full\n"
            "image:       example/engine:1\n"
            "source:      remote registry `more` (file:///nowhere)\n"
            "nodes:       1 (max 3)\n"
            "launchable:  yes\n"
            "\ndescription:\n  a\n  \n  b\n"
            "\nsettings:\n  gpu_memory_utilization: 0.5\n  max_model_len: 8192\n"
            "\nunrecognised top-level keys (ignored): flavour\n");

  // Without --docker, --portable leaves the field listing as it is. The bare name is found in lab,
  // and no maximum follows the node count because the recipe sets none.
  auto old = nimbrelctl({"recipe", "show", "old", "--portable"});
  EXPECT_EQ(old.out,
            "name:        old\nqualified:   @lab/old\nmodel:       org/old\nimage:       c\n"
            "source:      remote registry `lab` (file:///nowhere)\nnodes:       1\n"
            "launchable:  no \u2014 " + kNoRuntime + "\n");
}

TEST_F(RecipeCommands, AnEmptyDescriptionIsOneEmptyLine) {
  add_registry("more", {{"bare", recipe_yaml("org/bare", "description: \"\"\n")},
                        {"newline", recipe_yaml("org/newline", "description: \"\\n\"\n")}});
  // Neither form has any text, so both print one line without the indent that an empty line inside
  // a longer description gets.
  for (const char* ref : {"@more/bare", "@more/newline"}) {
    auto r = nimbrelctl({"show", ref});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("launchable:  yes\n\ndescription:\n\n")) << ref << ":\n" << r.out;
  }
}

// A final line feed ends the last line and does not start another: \"a\\n\\n\" is the two lines a
// and empty, shown as two indented lines.
TEST(RecipeShowText, DescriptionLinesAreIndentedAndBlankOnesKept) {
  core::Recipe r;
  r.name = "x";
  r.source = core::RecipeSource{core::RecipeSource::Local{"x.yaml"}};
  struct Case {
    const char* description;
    const char* shown;
  } cases[] = {
      {"", "\ndescription:\n\n"},
      {"\n", "\ndescription:\n\n"},
      {"a", "\ndescription:\n  a\n"},
      {"a\n\n", "\ndescription:\n  a\n  \n"},
      {"a\r\nb\n", "\ndescription:\n  a\n  b\n"},
  };
  for (const auto& c : cases) {
    r.description = c.description;
    const std::string text = recipe_show_text(r);
    // Comparing only the end works because this recipe has no settings or unknown keys, whose
    // sections would come after the description.
    EXPECT_TRUE(text.ends_with(c.shown)) << c.description << ":\n" << text;
  }
}

TEST_F(RecipeCommands, ShowOfABuiltInRecipeNamesTheVersionAndFile) {
  auto r = nimbrelctl({"recipe", "show", "@nimbrel/qwen3.5-0.8b-bf16-nimbrel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("qualified:   @nimbrel/qwen3.5-0.8b-bf16-nimbrel\n"), std::string::npos);
  // The version is taken from kVersion, so the expectation follows a version change by itself.
  EXPECT_NE(r.out.find("source:      built in to nimbrelctl " + std::string(kVersion) +
                       " (qwen3.5/qwen3.5-0.8b-bf16-nimbrel.yaml)\n"),
            std::string::npos);
}

TEST_F(RecipeCommands, ShowOfAnUnknownRecipeFailsWithTheResolverText) {
  auto r = nimbrelctl({"show", "zetta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // zetta is one letter away from zeta. Only the start is compared, which leaves the rest of the
  // suggestions open.
  EXPECT_TRUE(r.err.starts_with("error: no recipe named `zetta`. Did you mean zeta")) << r.err;
  auto reg = nimbrelctl({"show", "@nope/zeta"});
  EXPECT_TRUE(reg.err.starts_with("error: no registry named `nope`")) << reg.err;
}

TEST_F(RecipeCommands, SuggestionsNameEachRecipeOnceAndOnlyWhatLoads) {
  // zeta is now in both lab and lab2 but may be suggested only once. Zetb must not be suggested,
  // either in the search over all registries or in the one limited to lab2.
  add_registry("lab2", {{"zeta", recipe_yaml("org/zeta")}, {"Zetb", recipe_yaml("org/zetb")}});
  auto r = nimbrelctl({"show", "zetx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no recipe named `zetx`. Did you mean zeta?\n");
  auto in_lab2 = nimbrelctl({"show", "@lab2/zetx"});
  EXPECT_EQ(in_lab2.err, "error: no recipe named `zetx` in registry `lab2`. Did you mean zeta?\n");
}

TEST_F(RecipeCommands, ShowDockerPrintsTheLaunchWithTheKeyRedacted) {
  add_registry("keyed", {{"locked", recipe_yaml("org/locked", "defaults:\n  api_key: hunter2\n")}});
  auto r = nimbrelctl({"show", "locked", "--docker"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("docker run ")) << r.out;
  EXPECT_NE(r.out.find("<redacted>"), std::string::npos) << r.out;
  // The marker alone would not prove that the key is hidden, since the key could still appear
  // elsewhere in the line.
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(hf.string()), std::string::npos) << r.out;
  EXPECT_EQ(calls(), "");  // nothing runs

  // The model cache under the home directory becomes $HOME in the portable form.
  auto portable = nimbrelctl({"show", "locked", "--docker", "--portable"}, {{"HF_HOME", std::nullopt}});
  EXPECT_EQ(portable.status, 0) << portable.err;
  // With HF_HOME removed for this run, the cache path falls back to the home directory, the part
  // that the portable form can replace.
  EXPECT_NE(portable.out.find("\"$HOME\""), std::string::npos) << portable.out;
  EXPECT_EQ(portable.out.find(home.string()), std::string::npos) << portable.out;

  // zeta asks for min_nodes 2 while this command places the launch on one node, so no docker line
  // can be built.
  auto two = nimbrelctl({"show", "zeta", "--docker"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("recipe requires 2 nodes but placement supplies 1"), std::string::npos) << two.err;
  // Only HOME is dropped here. The run after it drops HF_HOME as well and gets a different
  // message.
  auto homeless = nimbrelctl({"show", "ab", "--docker"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(homeless.status, 1);
  EXPECT_NE(homeless.err.find("HOME is not set"), std::string::npos) << homeless.err;
  // With the state directory given apart, the model cache is what is missing.
  auto no_cache = nimbrelctl({"show", "ab", "--docker"}, {{"HOME", std::nullopt}, {"HF_HOME", std::nullopt}});
  EXPECT_EQ(no_cache.status, 1);
  EXPECT_TRUE(no_cache.err.starts_with(
      "error: neither HF_HOME nor HOME is set, so there is no model cache to give the container\n"))
      << no_cache.err;
}

// Both the query and the stored text have to be folded: the accented letters are lower case in the
// query and capitals in the description, while LINE is the other way round. Names, models and
// descriptions are all searched, and the message for no match repeats the query as typed.
TEST_F(RecipeCommands, SearchFoldsCaseOverAllOfUnicode) {
  struct Case {
    std::string query, out;
  } cases[] = {
      {"ZETA", "zeta  org/zeta\n"},
      {"\u00e9t\u00e9 LINE", "ab  org/ab\n"},  // matched in the description
      {"ORG/OLD", "old  org/old\n"},          // unlaunchable recipes are found too
      {"\u00c9T\u00c9X", "no recipes matched `\u00c9T\u00c9X`\n"},
  };
  for (const auto& c : cases) {
    auto r = nimbrelctl({"search", c.query});
    // Finding nothing is still a success, so the last case expects 0 too.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.query;
  }
  // The empty query is contained in any text, so even the built-in recipes are listed.
  auto every = nimbrelctl({"recipe", "search", ""});
  EXPECT_NE(every.out.find("qwen3.5-0.8b-bf16-nimbrel  Qwen/Qwen3.5-0.8B\n"), std::string::npos);
}

TEST(UnicodeLower, MapsBeyondAscii) {
  EXPECT_EQ(unicode_lower("\u00c9T\u00c9 \u0391\u0392\u0393 ABC"), "\u00e9t\u00e9 \u03b1\u03b2\u03b3 abc");
  // In UTF-8 this grows from 2 bytes to 3, so the result cannot be written over the input or sized
  // by it.
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");  // grows: one code point becomes two
  EXPECT_EQ(unicode_lower(""), "");
}

// Every recipe command fails, naming the file; `list` lists the built-in
// recipes first, which do not depend on it.
TEST_F(RecipeCommands, ABadRegistriesFileFailsEveryRecipeCommand) {
  // The list is never closed, so the file does not parse. It is written after SetUp has added lab,
  // so the commands meet the broken file.
  dir.write("state/registries.yaml", "registries: [");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"show", "ab"}, std::vector<std::string>{"search", "x"}}) {
    auto r = nimbrelctl(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with("error: reading " + (state / "registries.yaml").string() + " (edit the file")) << r.err;
    // Compares two truth values: `list` must have printed its header before failing, and the other
    // commands must not have.
    EXPECT_EQ(r.out.starts_with("NAME "), args[0] == "list") << r.out;
  }
}

}  // namespace
}  // namespace nimbrel::cli::testing
