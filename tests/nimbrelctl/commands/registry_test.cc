// registry list|add|remove|update end to end, with the real git against
// local repositories.
#include "nimbrelctl/commands/registry.h"

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/version.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

class RegistryCommands : public UserCommands {
 protected:
  fs::path clones = cache / "nimbrelctl/registries";

  // A repository holding recipes/<name>.yaml for each name; its file:// URL.
  std::string upstream(const std::string& repo, const std::vector<std::string>& recipes) {
    const fs::path root = dir.path() / "upstream" / repo;
    fs::create_directories(root / "recipes");
    for (const auto& r : recipes) dir.write((root / "recipes" / (r + ".yaml")).lexically_relative(dir.path()).string(),
                                            recipe_yaml("org/" + r));
    git(root, {"init", "-q", "-b", "main"});
    commit(root);
    return "file://" + root.string();
  }
  void commit(const fs::path& root) {
    git(root, {"add", "-A"});
    git(root, {"-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q", "-m", "recipes"});
  }
  void git(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root.string()});
    auto r = nimbrel::testing::run_program(args, {{"HOME", home.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string registries_file() const {
    return fs::exists(state / "registries.yaml") ? nimbrel::testing::read_file(state / "registries.yaml") : "";
  }
};

const std::string kBuiltinRows =
    "NAME          KIND      SOURCE\n"
    "nimbrel       builtin   compiled into nimbrelctl " + std::string(kVersion) + "\n";

TEST_F(RegistryCommands, ListWithoutRegistriesCreatesNothing) {
  auto r = nimbrelctl({"registry", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBuiltinRows +
                       "\nNo remote registries configured. Recipes ship inside nimbrelctl, so a fresh\n"
                       "install needs no network access at all.\n");
  EXPECT_FALSE(fs::exists(state / "registries.yaml"));
}

TEST_F(RegistryCommands, AddClonesRecordsAndListsTheRegistry) {
  const std::string url = upstream("lab", {"tiny"});
  auto r = nimbrelctl({"registry", "add", "laboratory-one", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cloning " + url + " ...\nadded `laboratory-one`\n"
                   "note: recipes from `laboratory-one` are never trusted. nimbrelctl will refuse any that carry\n"
                   "executable-content keys, exactly as it does for built-in recipes.\n");
  EXPECT_TRUE(fs::exists(clones / "laboratory-one/recipes/tiny.yaml"));

  auto list = nimbrelctl({"registry", "list"});
  EXPECT_EQ(list.out, kBuiltinRows + "laboratory-one  remote    " + url +
                          "\n\nRemote registries supply recipe data only. They cannot cause a command to run:\n"
                          "recipes carrying executable-content keys are refused wherever they come from.\n");
  EXPECT_EQ(nimbrelctl({"search", "tiny"}).out, "tiny  org/tiny\n");

  for (std::string name : {"laboratory-one", "nimbrel", "builtin"}) {
    const std::string before = registries_file();
    auto again = nimbrelctl({"registry", "add", name, url});
    EXPECT_EQ(again.status, 1) << name;
    EXPECT_EQ(again.out, "");  // nothing cloned
    EXPECT_EQ(registries_file(), before);
  }
  EXPECT_EQ(nimbrelctl({"registry", "add", "nimbrel", url}).err,
            "error: `nimbrel` is a reserved registry name and cannot be added\n");
}

TEST_F(RegistryCommands, AddReusesAMatchingCloneAndRefusesAnyOther) {
  const std::string url = upstream("lab", {"tiny"});
  ASSERT_EQ(nimbrelctl({"registry", "add", "lab", url}).status, 0);
  auto removed = nimbrelctl({"registry", "remove", "lab"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed `lab`\nits clone is still on disk at " + (clones / "lab").string() +
                             "; delete it yourself if you want the space back\n");
  EXPECT_TRUE(fs::exists(clones / "lab/recipes/tiny.yaml"));

  auto reused = nimbrelctl({"registry", "add", "lab", url + ".git/"});
  EXPECT_EQ(reused.status, 0) << reused.err;
  EXPECT_TRUE(reused.out.starts_with("reusing the clone already at " + (clones / "lab").string() +
                                     " \u2014 run `nimbrelctl registry update lab` to refresh it\nadded `lab`\n"))
      << reused.out;

  ASSERT_EQ(nimbrelctl({"registry", "remove", "lab"}).status, 0);
  auto other = nimbrelctl({"registry", "add", "lab", "file:///elsewhere"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "error: " + (clones / "lab").string() + " already holds a clone of " + url +
                           ", not file:///elsewhere.\nDelete that directory or choose another registry name; "
                           "nimbrelctl will not replace a checkout it did not make in this run.\n");

  dir.write("cache/nimbrelctl/registries/plain/notes.txt", "x");
  auto plain = nimbrelctl({"registry", "add", "plain", url});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("already holds a clone of something that is not a git checkout, not"), std::string::npos)
      << plain.err;
}

TEST_F(RegistryCommands, AFailedCloneAddsNothing) {
  fs::create_directories(clones / "empty");  // an empty directory is cloned into
  auto r = nimbrelctl({"registry", "add", "empty", "file://" + (dir.path() / "missing").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: `git clone` failed with status 128; registry not added\n")) << r.err;
  EXPECT_EQ(registries_file(), "");
  EXPECT_EQ(nimbrelctl({"registry", "remove", "empty"}).err, "error: no registry named `empty`\n");
  EXPECT_EQ(nimbrelctl({"registry", "remove", "nimbrel"}).err, "error: no registry named `nimbrel`\n");
}

TEST_F(RegistryCommands, UpdateFetchesEachInOrderAndStopsAtTheFirstFailure) {
  auto nothing = nimbrelctl({"registry", "update"});
  EXPECT_EQ(nothing.out, "no remote registries configured; nothing to update\n");
  EXPECT_EQ(nimbrelctl({"registry", "update", "a"}).err, "error: no registry named `a`\n");

  const std::string url_a = upstream("a", {"one"});
  const std::string url_b = upstream("b", {"two"});
  ASSERT_EQ(nimbrelctl({"registry", "add", "a", url_a}).status, 0);
  ASSERT_EQ(nimbrelctl({"registry", "add", "b", url_b}).status, 0);
  dir.write("upstream/b/recipes/three.yaml", recipe_yaml("org/three"));
  commit(dir.path() / "upstream/b");

  auto r = nimbrelctl({"registry", "update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updating a ... done\nupdating b ... done\n");
  EXPECT_TRUE(fs::exists(clones / "b/recipes/three.yaml"));
  EXPECT_EQ(nimbrelctl({"registry", "update", "b"}).out, "updating b ... done\n");

  fs::remove_all(clones / "a");
  auto failed = nimbrelctl({"registry", "update"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "updating a ... failed\n");  // b is not tried
  EXPECT_TRUE(failed.err.starts_with("error: `git -C " + (clones / "a").string() +
                                     " --git-dir=.git fetch --depth 1 origin` failed: "))
      << failed.err;
}

TEST_F(RegistryCommands, UpdateWithoutGitEndsItsProgressLineFirst) {
  dir.write("state/registries.yaml",
            "registries:\n  - name: x\n    url: file:///x\n    path: \"" + (clones / "x").string() + "\"\n");
  fs::create_directories(dir.path() / "empty-bin");
  auto r = nimbrelctl({"registry", "update"}, {{"PATH", (dir.path() / "empty-bin").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "updating x ... failed\n");
  EXPECT_TRUE(r.err.starts_with("error: failed to run `git`\n  caused by: No such file or directory")) << r.err;
}

// `subpath:` left empty, `url: null`: texts as written, so the file loads.
TEST_F(RegistryCommands, NullLookingValuesInTheFileAreReadAsTheirText) {
  const fs::path clone = clones / "flat";
  dir.write((clone / "tiny.yaml").lexically_relative(dir.path()).string(), recipe_yaml("org/tiny"));
  dir.write("state/registries.yaml",
            "registries:\n  - name: flat\n    url: null\n    subpath:\n    path: \"" + clone.string() + "\"\n");
  auto listed = nimbrelctl({"registry", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nflat          remote    null\n"), std::string::npos) << listed.out;
  auto recipes = nimbrelctl({"recipe", "list", "--registry", "flat"});
  EXPECT_EQ(recipes.status, 0) << recipes.err;
  EXPECT_NE(recipes.out.find("\ntiny "), std::string::npos) << recipes.out;
}

TEST_F(RegistryCommands, UpdateRefusesAClonePathOutsideTheCache) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  dir.write("state/registries.yaml", "registries:\n  - name: x\n    url: file:///x\n    path: \"" + outside.string() + "\"\n");
  auto r = nimbrelctl({"registry", "update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: refusing to update " + outside.string() + ": it is outside the registry cache at " +
                       clones.string() + "\n");
}

// With the state directory given apart, what is missing without HOME is
// the cache, and the error says so.
TEST_F(RegistryCommands, WithoutHomeTheMissingCacheIsNamed) {
  auto r = nimbrelctl({"registry", "add", "lab", "file:///x"},
                      {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: neither XDG_CACHE_HOME nor HOME is set, so there is nowhere to keep this node's cache\n"
            "  caused by: environment variable not found\n");
}

}  // namespace
}  // namespace nimbrel::cli::testing
