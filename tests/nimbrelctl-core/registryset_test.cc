#include "nimbrelctl/registryset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

TEST(LoadRegistrySet, NoFileGivesOnlyTheBuiltinsAndCreatesNothing) {
  TempDir dir;
  fs::path state = dir.path() / "state";
  auto set = load_registry_set_in(state);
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
  auto set = load_registry_set_in(dir.path() / "state");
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

TEST(LoadRegistrySet, FindsTheFileInTheStateDirectory) {
  TempDir dir;
  dir.write("registries.yaml", "registries:\n- name: lab\n  url: u\n  path: /nowhere\n");
  const char* old = std::getenv("NIMBRELCTL_CONFIG_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NIMBRELCTL_CONFIG_DIR", dir.path().c_str(), 1);
  auto set = load_registry_set();
  if (saved) ::setenv("NIMBRELCTL_CONFIG_DIR", saved->c_str(), 1);
  else ::unsetenv("NIMBRELCTL_CONFIG_DIR");
  ASSERT_TRUE(set) << set.error().joined();
  ASSERT_EQ(set->remotes.size(), 1u);
  EXPECT_EQ(set->remotes[0].name, "lab");
}

TEST(LoadRegistrySet, EachCallReadsTheFileAgain) {
  TempDir dir;
  auto first = load_registry_set_in(dir.path());
  ASSERT_TRUE(first);
  dir.write("registries.yaml", "registries:\n- name: lab\n  url: u\n  path: /nowhere\n");
  auto second = load_registry_set_in(dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->remotes.empty());
  EXPECT_EQ(second->remotes.size(), 1u);
}

TEST(LoadRegistrySet, ReaderErrorsComeBackUnchanged) {
  TempDir dir;
  dir.write("registries.yaml", "registries:\n- name: lab\n  path: /p\n");
  auto set = load_registry_set_in(dir.path());
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("missing field `url`")) << set.error().message();
}

}  // namespace
}  // namespace nimbrel::cli
