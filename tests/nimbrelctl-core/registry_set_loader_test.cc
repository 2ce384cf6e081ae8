#include "nimbrelctl-core/registry_set_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

const io::StdFileSystem files;
const io::TcpPortProbe ports;

TEST(LoadRegistrySet, NoFileGivesOnlyTheBuiltinsAndCreatesNothing) {
  TempDir dir;
  fs::path state = dir.path() / "state";
  auto set = load_registry_set(files, state, dir.path());
  ASSERT_TRUE(set) << set.error().joined();
  EXPECT_TRUE(set->remotes.empty());
  for (const auto& listed : set->list()) EXPECT_EQ(listed.registry, "nimbrel");
  EXPECT_FALSE(fs::exists(state));
}

TEST(LoadRegistrySet, EntriesKeepFileOrderAndShareOneHandle) {
  TempDir dir;
  dir.write("state/registries.yaml",
            "registries:\n"
            "- name: zed\n  url: file:///z\n  path: " + (dir.path() / "zed").string() + "\n"
            "- name: alpha\n  url: file:///a\n  subpath: r\n  path: " + (dir.path() / "gone").string() + "\n");
  dir.write("zed/recipes/one.yaml", "model: org/m\ncontainer: img\nruntime: nimbrel\n");
  auto set = load_registry_set(files, dir.path() / "state", dir.path());
  ASSERT_TRUE(set) << set.error().joined();
  ASSERT_EQ(set->remotes.size(), 2u);
  EXPECT_EQ(set->remotes[0].name, "zed");
  EXPECT_EQ(set->remotes[1].name, "alpha");
  ASSERT_NE(set->remotes[0].files, nullptr);
  EXPECT_EQ(set->remotes[0].files, set->remotes[1].files);
  // The registry whose clone is gone stays in the set and lists nothing.
  auto listing = set->list();
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.back(), (core::ListedRecipe{"one", "zed"}));
}

TEST(LoadRegistrySet, FindsTheFileInTheContextsStateDirectory) {
  TempDir dir;
  dir.write("registries.yaml",
            "registries:\n- name: lab\n  url: u\n  path: " + (dir.path() / "nimbrelctl/registries/lab").string() + "\n");
  const nimbrel::testing::ScriptedRunner runner;
  const nimbrel::testing::FakeClock clock;
  const Environment env = nimbrel::testing::environment(
      {{"NIMBRELCTL_CONFIG_DIR", dir.path().string()}, {"XDG_CACHE_HOME", dir.path().string()}});
  const Context ctx{runner, files, clock, env, stdout, stderr, ports};
  auto set = load_registry_set(ctx);
  ASSERT_TRUE(set) << set.error().joined();
  ASSERT_EQ(set->remotes.size(), 1u);
  EXPECT_EQ(set->remotes[0].name, "lab");
  EXPECT_EQ(set->remotes[0].files.get(), &files);

  // Without any state directory the context's error comes back.
  const Environment none;
  auto missing = load_registry_set(Context{runner, files, clock, none, stdout, stderr, ports});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "NIMBRELCTL_CONFIG_DIR is not set either, so there is nowhere to keep this node's identity");
}

TEST(LoadRegistrySet, EachCallReadsTheFileAgain) {
  TempDir dir;
  auto first = load_registry_set(files, dir.path(), dir.path());
  ASSERT_TRUE(first);
  dir.write("registries.yaml", "registries:\n- name: lab\n  url: u\n  path: " + (dir.path() / "lab").string() + "\n");
  auto second = load_registry_set(files, dir.path(), dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->remotes.empty());
  EXPECT_EQ(second->remotes.size(), 1u);
}

// The reader's error comes back under the file it was reading.
TEST(LoadRegistrySet, ReaderErrorsNameTheFile) {
  TempDir dir;
  const fs::path file = dir.write("registries.yaml", "registries:\n- name: lab\n  path: /p\n");
  auto set = load_registry_set(files, dir.path(), dir.path());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "reading " + file.string() + " (edit the file where the reader stopped)");
  ASSERT_NE(set.error().cause(), nullptr);
  EXPECT_EQ(set.error().cause()->message(), "missing field `url` at line 2 column 3");
}

// What lists recipes still lists the built-in ones when the file cannot be
// used, and says why there are no others.
TEST(LoadRegistrySet, AListingKeepsTheBuiltinsWhenTheFileIsBroken) {
  TempDir dir;
  const fs::path file = dir.write("registries.yaml", "registries:\n- name: nimbrel\n  url: u\n  path: /p\n");
  auto loaded = load_listable_registry_set(files, dir.path(), dir.path());
  ASSERT_TRUE(loaded.problem);
  EXPECT_TRUE(loaded.problem->message().starts_with(file.string() + ": entry 1 is named `nimbrel`"))
      << loaded.problem->message();
  EXPECT_TRUE(loaded.set.remotes.empty());
  EXPECT_FALSE(loaded.set.list().empty());

  dir.write("registries.yaml", "registries:\n- name: lab\n  url: u\n  path: " + (dir.path() / "p").string() + "\n");
  auto fine = load_listable_registry_set(files, dir.path(), dir.path());
  EXPECT_FALSE(fine.problem);
  ASSERT_EQ(fine.set.remotes.size(), 1u);
}

// A clone that `registry update` would refuse to touch is not read either:
// one written outside the cache, one that climbs out of it, and one that a
// link in the cache leads out of. Without any cache, no clone is inside.
TEST(LoadRegistrySet, AClonePathOutsideTheCacheIsRefusedAsUpdateRefusesIt) {
  TempDir dir;
  const fs::path root = dir.path() / "cache", file = dir.path() / "registries.yaml";
  fs::create_directories(root / "inside/recipes");
  fs::create_directories(dir.path() / "outside/recipes");
  fs::create_directory_symlink(dir.path() / "outside", root / "linked");
  const auto with_path = [&](const fs::path& clone) {
    dir.write("registries.yaml", "registries:\n- name: inside\n  url: u\n  path: " + (root / "inside").string() +
                                     "\n- name: lab\n  url: u\n  path: " + clone.string() + "\n");
  };
  const auto refusal = [&](const fs::path& shown) {
    return file.string() + ": the clone of registry `lab` is at " + shown.string() + ", outside the registry cache at " +
           root.string() + ", where `nimbrelctl registry update` would never update it; edit that entry's `path`, or "
           "remove the entry with `nimbrelctl registry remove lab` and add the registry again";
  };
  const std::pair<fs::path, fs::path> outside[] = {
      {dir.path() / "outside", dir.path() / "outside"},
      {root / "../outside", root / "../outside"},
      {root / "linked", fs::canonical(dir.path() / "outside")},
  };
  for (const auto& [clone, shown] : outside) {
    with_path(clone);
    auto set = load_registry_set(files, dir.path(), root);
    ASSERT_FALSE(set) << clone;
    EXPECT_EQ(set.error().message(), refusal(shown));
    auto listable = load_listable_registry_set(files, dir.path(), root);
    ASSERT_TRUE(listable.problem) << clone;
    EXPECT_EQ(listable.problem->message(), refusal(shown));
    EXPECT_FALSE(listable.set.list().empty());  // the built-in recipes
  }

  with_path(root / "not-cloned-yet");
  auto fine = load_registry_set(files, dir.path(), root);
  ASSERT_TRUE(fine) << fine.error().joined();
  EXPECT_EQ(fine->remotes.size(), 2u);

  const Result<fs::path> no_cache = fail(Error("nowhere to keep this node's cache"));
  auto without = load_registry_set(files, dir.path(), no_cache);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "nowhere to keep this node's cache");
  fs::remove(file);
  EXPECT_TRUE(load_registry_set(files, dir.path(), no_cache));
}

}  // namespace
}  // namespace nimbrel::core
