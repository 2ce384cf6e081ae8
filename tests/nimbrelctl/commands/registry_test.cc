// registry list|add|remove|update end to end, with the real git against
// local repositories.
#include "nimbrelctl/commands/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-core/registry_set_loader.h"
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
  // nimbrelctl killed after half a minute: one that read a FIFO or
  // /dev/zero would never end by itself.
  nimbrel::testing::Run bounded(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"timeout", "--signal=KILL", "30", nimbrel::testing::nimbrelctl_bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return nimbrel::testing::run_program(argv, env);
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
  EXPECT_EQ(r.out, "cloning " + url + " ...\nadded `laboratory-one`\nfound 1 recipe in its `recipes` folder\n"
                   "note: recipes from `laboratory-one` are never trusted. nimbrelctl will refuse any that carry\n"
                   "executable-content keys, exactly as it does for built-in recipes.\n");
  // git names the clone where it ends up, not where it is made.
  EXPECT_EQ(r.err, "Cloning into '" + (clones / "laboratory-one").string() + "'...\n");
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

// A repository on this machine, named by its path or by a file:// URL:
// the same clone and the same words, with no warning from git about either.
TEST_F(RegistryCommands, ARepositoryIsAddedAlikeByPathOrFileUrl) {
  const std::string url = upstream("lab", {"tiny"});
  const std::string path = url.substr(std::string("file://").size());
  for (const auto& [name, given] : {std::pair{"by-path", path}, std::pair{"by-url", url}}) {
    auto added = nimbrelctl({"registry", "add", name, given});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "Cloning into '" + (clones / name).string() + "'...\n");
    EXPECT_NE(added.out.find("\nfound 1 recipe in its `recipes` folder\n"), std::string::npos) << added.out;
  }
  dir.write("upstream/lab/recipes/more.yaml", recipe_yaml("org/more"));
  commit(dir.path() / "upstream/lab");
  auto updated = nimbrelctl({"registry", "update"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.err, "");
  EXPECT_TRUE(fs::exists(clones / "by-path/recipes/more.yaml"));
  EXPECT_TRUE(fs::exists(clones / "by-url/recipes/more.yaml"));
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

  // A fetch that fails leaves the files as they were, and the listings
  // say nothing of two versions.
  fs::rename(dir.path() / "upstream/b", dir.path() / "upstream/b-moved");
  auto unfetched = nimbrelctl({"registry", "update", "b"});
  EXPECT_EQ(unfetched.status, 1);
  EXPECT_EQ(unfetched.out, "updating b ... failed\n");
  EXPECT_EQ(nimbrelctl({"registry", "list"}).out.find("warning:"), std::string::npos);
  EXPECT_EQ(nimbrelctl({"recipe", "list", "--registry", "b"}).err, "");

  fs::remove_all(clones / "a");
  auto failed = nimbrelctl({"registry", "update"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "updating a ... failed\n");  // b is not tried
  EXPECT_TRUE(failed.err.starts_with("error: `git -c gc.auto=0 -c maintenance.auto=0 -C " + (clones / "a").string() +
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

  // What update will not touch is not read either.
  dir.write("outside/recipes/a.yaml", recipe_yaml("org/a"));
  const std::string refusal = "error: " + (state / "registries.yaml").string() + ": the clone of registry `x` is at " +
                              outside.string() + ", outside the registry cache at " + clones.string() +
                              ", where `nimbrelctl registry update` would never update it; edit that entry's `path`, "
                              "or remove the entry with `nimbrelctl registry remove x` and add the registry again\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"recipe", "list", "--all"},
                                               std::vector<std::string>{"show", "@x/a"},
                                               std::vector<std::string>{"run", "@x/a", "--print"}}) {
    auto read = nimbrelctl(args);
    EXPECT_EQ(read.status, 1) << args[0];
    EXPECT_EQ(read.err, refusal) << args[0];
    EXPECT_EQ(read.out.find("org/a"), std::string::npos) << read.out;
  }
  EXPECT_EQ(nimbrelctl({"registry", "remove", "x"}).status, 0);  // the way out the refusal names
}

// A registry made to attack whoever adds it: links out of its clone to a
// file of this machine, to a device and to a recipe elsewhere, a FIFO, a
// file far larger than any recipe, and environment keys that would turn the
// model hub back online.
TEST_F(RegistryCommands, HostileFilesAreNeverReadAndSayWhy) {
  const fs::path root = dir.path() / "upstream/hostile";
  dir.write("elsewhere/good.yaml", recipe_yaml("org/elsewhere"));
  dir.write("upstream/hostile/recipes/tiny.yaml", recipe_yaml("org/tiny"));
  dir.write("upstream/hostile/recipes/big.yaml", recipe_yaml("org/big", "# " + std::string(1 << 20, 'x') + "\n"));
  dir.write("upstream/hostile/recipes/online.yaml",
            recipe_yaml("org/online", "env:\n  \"HF_HUB_OFFLINE=0\": \"\"\n  \"TRANSFORMERS_OFFLINE=0\": \"\"\n"));
  dir.write("upstream/hostile/recipes/broken.yaml", "model: [unclosed\n");
  fs::create_symlink("/etc/passwd", root / "recipes/passwd.yaml");
  fs::create_symlink("/dev/zero", root / "recipes/zero.yaml");
  fs::create_symlink(dir.path() / "elsewhere/good.yaml", root / "recipes/elsewhere.yaml");
  fs::create_symlink("loop.yaml", root / "recipes/loop.yaml");
  git(root, {"init", "-q", "-b", "main"});
  commit(root);
  auto added = nimbrelctl({"registry", "add", "hostile", "file://" + root.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  const fs::path clone = clones / "hostile", recipes = clone / "recipes";
  ASSERT_TRUE(fs::is_symlink(recipes / "zero.yaml"));
  ASSERT_EQ(::mkfifo((recipes / "fifo.yaml").c_str(), 0600), 0);  // no repository holds one; a clone can

  const std::string passwd = nimbrel::testing::read_file("/etc/passwd");
  const std::pair<std::string, std::string> unread[] = {
      {"passwd", " leads to " + fs::canonical("/etc/passwd").string() + ", outside " + clone.string()},
      {"elsewhere", " leads to " + (dir.path() / "elsewhere/good.yaml").string() + ", outside " + clone.string()},
      {"zero", " leads to /dev/zero, outside " + clone.string()},
      {"fifo", " is a FIFO, not a regular file"},
      {"big", " is larger than 1 MiB"},
      {"loop", ": Too many levels of symbolic links (os error 40)"},
  };

  // Every file is listed; each that is no recipe, with why, in place of a
  // node count and a model.
  auto list = bounded({"recipe", "list", "--registry", "hostile", "--all"});
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string indent(9 + 2, ' ');
  for (const auto& [name, reason] : unread) {
    const std::string why = (recipes / (name + ".yaml")).string() + reason;
    EXPECT_NE(list.out.find(fmt::format("\n{:9}  hostile   -       -\n{}\u2514\u2500 not launchable: {}: could not "
                                        "read recipe: {}\n",
                                        name, indent, name, why)),
              std::string::npos)
        << name << "\n" << list.out;
  }
  EXPECT_NE(list.out.find("\nbroken     hostile   -       -\n" + indent +
                          "\u2514\u2500 not launchable: broken: could not parse recipe: "),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\ntiny       hostile   1       org/tiny\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(passwd.substr(0, passwd.find(':')) + ":"), std::string::npos) << list.out;
  EXPECT_EQ(bounded({"recipe", "list", "--registry", "hostile"}).out,
            "NAME  REGISTRY  NODES   MODEL\n"
            "tiny  hostile   1       org/tiny\n"
            "\n"
            "8 recipe(s) hidden because they cannot be launched; use --all\n");

  // Why is said once, as the cause of not reading the recipe.
  for (const auto& [name, reason] : std::span(unread).first(5)) {
    const std::string why = (recipes / (name + ".yaml")).string() + reason;
    auto shown = bounded({"recipe", "show", "@hostile/" + name});
    EXPECT_EQ(shown.status, 1) << name;
    EXPECT_EQ(shown.out, "") << name;
    EXPECT_EQ(shown.err, "error: " + name + ": could not read recipe\n  caused by: " + why + "\n");
    EXPECT_EQ(shown.err.find(passwd.substr(0, passwd.find(':'))), std::string::npos) << shown.err;
  }

  auto run = bounded({"run", "@hostile/online", "--print"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("error: online: a recipe may not set \"HF_HUB_OFFLINE=0\". ")) << run.err;
  EXPECT_EQ(run.err.find("caused by"), std::string::npos) << run.err;
  EXPECT_EQ(calls(), "");  // no docker command
}

// One decision says whether a recipe can be launched: the listing, `show`,
// the agent's inventory and `run` all give the same answer and the same
// reason.
TEST_F(RegistryCommands, WhatListsAsLaunchableIsWhatRuns) {
  const fs::path root = dir.path() / "upstream/edge";
  dir.write("upstream/edge/recipes/online.yaml", recipe_yaml("org/online", "env:\n  HF_HUB_OFFLINE: \"0\"\n"));
  dir.write("upstream/edge/recipes/spaced.yaml", recipe_yaml("org/spaced", "env:\n  \"A B\": x\n"));
  dir.write("upstream/edge/recipes/family/model.yaml", recipe_yaml("org/nested"));
  dir.write("upstream/edge/recipes/huge.yaml", recipe_yaml("org/huge", "min_nodes: 4294967295\n"));
  dir.write("upstream/edge/recipes/fine.yaml", recipe_yaml("org/fine"));
  git(root, {"init", "-q", "-b", "main"});
  commit(root);
  ASSERT_EQ(nimbrelctl({"registry", "add", "edge", "file://" + root.string()}).status, 0);

  struct Case {
    std::string name;    // as the registry names it
    bool listed;         // a file directly in the recipe folder
    std::string reason;  // empty: launchable
  } cases[] = {
      {"online", true,
       "a recipe may not set HF_HUB_OFFLINE. Offline-by-default is the operator's policy, not the recipe's \u2014 a "
       "recipe that could flip it could also decide, silently, that this launch may reach the network"},
      {"spaced", true,
       "a recipe may not set \"A B\". A variable's name is letters, digits and underscores, not beginning with a "
       "digit \u2014 docker passes nothing else on as the variable it names (`A=B` sets A, over the operator's "
       "value). Rename the key in the recipe"},
      {"family/model", false,
       "a launched recipe's name becomes its container's name, and this one cannot (recipe id contains a character "
       "that is not [a-z0-9.-]: '/'). Rename the recipe file to launch it"},
      {"huge", true,
       "recipe requires 4294967295 nodes, and no launch spans more than 65535. Lower `min_nodes` in the recipe"},
      {"fine", true, ""},
  };
  const auto all = nimbrelctl({"list", "--all", "--registry", "edge"});
  const auto launchable = nimbrelctl({"list", "--registry", "edge"});
  const core::io::StdFileSystem files;
  auto set = core::load_registry_set(files, state, clones);
  ASSERT_TRUE(set) << set.error().joined();
  const auto inventory = agent::control::recipe_inventory(*set);
  for (const Case& c : cases) {
    const std::string row = fmt::format("\n{:6}  edge      ", c.name);
    const std::string why = fmt::format("\n{:6}  \u2514\u2500 not launchable: {}\n", "", c.reason);
    EXPECT_EQ(all.out.find(row) != std::string::npos, c.listed) << c.name << "\n" << all.out;
    EXPECT_EQ(all.out.find(why) != std::string::npos, c.listed && !c.reason.empty()) << c.name << "\n" << all.out;
    EXPECT_EQ(launchable.out.find("\n" + c.name + "  ") != std::string::npos, c.listed && c.reason.empty())
        << c.name << "\n" << launchable.out;

    const auto shown = nimbrelctl({"show", "@edge/" + c.name});
    EXPECT_NE(shown.out.find(c.reason.empty() ? "\nlaunchable:  yes\n" : "\nlaunchable:  no \u2014 " + c.reason + "\n"),
              std::string::npos)
        << c.name << "\n" << shown.out;

    auto row_of = std::find_if(inventory.begin(), inventory.end(), [&](const auto& r) { return r.id.str() == c.name; });
    EXPECT_EQ(row_of != inventory.end(), c.listed) << c.name;
    if (row_of != inventory.end()) {
      EXPECT_EQ(row_of->runnable, c.reason.empty()) << c.name;
      EXPECT_EQ(row_of->reason.value_or(""), c.reason) << c.name;
    }

    const auto run = nimbrelctl({"run", "@edge/" + c.name, "--print"});
    EXPECT_EQ(run.status, c.reason.empty() ? 0 : 1) << c.name << "\n" << run.err;
    if (!c.reason.empty()) {
      EXPECT_EQ(run.err, "error: " + c.name + ": " + c.reason + "\n");
    }
  }
  EXPECT_TRUE(launchable.out.ends_with("\n3 recipe(s) hidden because they cannot be launched; use --all\n"))
      << launchable.out;
  EXPECT_EQ(calls().find("docker"), std::string::npos) << calls();  // nothing was launched
}

TEST_F(RegistryCommands, ASubpathOutsideTheCloneIsRefused) {
  const std::string url = upstream("lab", {"tiny"});
  for (const std::string subpath : {"/etc", "../..", "recipes/../.."}) {
    auto r = nimbrelctl({"registry", "add", "lab", url, "--subpath", subpath});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "nothing cloned";
    EXPECT_TRUE(r.err.starts_with("error: the subpath `" + subpath + "` of registry `lab` ")) << r.err;
    EXPECT_FALSE(fs::exists(clones / "lab"));
    EXPECT_EQ(registries_file(), "");
  }
  ASSERT_EQ(nimbrelctl({"registry", "add", "lab", url}).status, 0);

  // The same entry edited by hand is refused by every command that reads it.
  dir.write("state/registries.yaml", "registries:\n  - name: lab\n    url: \"" + url +
                                         "\"\n    subpath: /etc\n    path: \"" + (clones / "lab").string() + "\"\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"registry", "list"},
                                               std::vector<std::string>{"recipe", "list"},
                                               std::vector<std::string>{"run", "@lab/passwd", "--print"}}) {
    auto r = nimbrelctl(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "error: " + (state / "registries.yaml").string() +
                         ": the subpath `/etc` of registry `lab` is an absolute path. A subpath names a folder "
                         "inside the registry's clone, such as `recipes`; edit that entry\n");
  }
}

// git killed when it has made the clone's directory and fetched nothing.
// Nothing under the registry's name may then pass for a clone, and an
// unfinished clone that an earlier add left there is cloned afresh.
TEST_F(RegistryCommands, AnAddKilledMidCloneLeavesNoClone) {
  const std::string url = upstream("lab", {"tiny"});
  const fs::path started = dir.path() / "git-started";
  // Begins a clone the way git does (a repository with its origin, nothing
  // fetched), says so, and hangs.
  const fs::path stand_in = dir.write(
      "slow-bin/git", "#!/bin/sh\nfor dest; do :; done\n"
                      "/usr/bin/git init -q \"$dest\" && /usr/bin/git -C \"$dest\" remote add origin \"$5\"\n"
                      ": > '" + started.string() + "'\nexec sleep 600\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  Env slow = env;
  slow["PATH"] = (dir.path() / "slow-bin").string() + ":" + *env["PATH"];
  {
    nimbrel::testing::BackgroundProgram add(
        {nimbrel::testing::nimbrelctl_bin().string(), "registry", "add", "lab", url}, slow);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << "git was never started";
    add.kill();
  }
  EXPECT_FALSE(fs::exists(clones / "lab"));
  EXPECT_EQ(registries_file(), "");

  // The killed add's own directory, which only it would ever have removed.
  std::vector<std::string> left = nimbrel::testing::names_in(clones);
  ASSERT_EQ(left, (std::vector<std::string>{left[0], ".lock"}));
  EXPECT_TRUE(left[0].starts_with(".lab.adding-")) << left[0];
  // What an add used to leave: that same half-made clone under the
  // registry's name.
  fs::copy(clones / left[0], clones / "lab", fs::copy_options::recursive);
  // An add that still runs (this test stands in for it) keeps its own.
  const std::string live = ".other.adding-" + std::to_string(::getpid());
  dir.write((clones / live / "partial").lexically_relative(dir.path()).string(), "");

  // The next command that looks at the cache removes the dead add's debris.
  ASSERT_EQ(nimbrelctl({"registry", "list"}).status, 0);
  EXPECT_EQ(nimbrel::testing::names_in(clones), (std::vector<std::string>{".lock", live, "lab"}));

  auto retry = nimbrelctl({"registry", "add", "lab", url});
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_TRUE(retry.out.starts_with("cloning " + url + " ...\nadded `lab`\n")) << retry.out;
  EXPECT_EQ(nimbrelctl({"recipe", "list", "--registry", "lab"}).out,
            "NAME  REGISTRY  NODES   MODEL\ntiny  lab       1       org/tiny\n");
  EXPECT_EQ(nimbrel::testing::names_in(clones), (std::vector<std::string>{".lock", live, "lab"}));
}

// git killed in the middle of an update, as a kill -9 leaves it: in the
// fetch, holding git's shallow lock; in the reset, holding its index lock
// with the work tree half old and half new (a new file written, an old one
// gone). While the update hangs, every other registry command that changes
// the cache is refused. From then until an update succeeds the listings say
// the clone is unfinished; the next update removes git's stale lock, says
// so, and leaves exactly the upstream's files.
TEST_F(RegistryCommands, AnInterruptedUpdateIsMarkedAndTheNextOneRecovers) {
  struct Phase {
    std::string step, lock, half_done;
    bool mixed;  // whether the files may be half old, half new
  };
  const Phase phases[] = {
      {"fetch", "shallow.lock", "", false},
      {"reset", "index.lock",
       "/usr/bin/git -C \"$clone\" --git-dir=.git show FETCH_HEAD:recipes/three.yaml > \"$clone/recipes/three.yaml\"\n"
       "rm \"$clone/recipes/one.yaml\"\n",
       true},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.step);
    const std::string name = "lab-" + phase.step;
    const std::string url = upstream(name, {"one", "two"});
    ASSERT_EQ(nimbrelctl({"registry", "add", name, url}).status, 0);
    const fs::path up = dir.path() / "upstream" / name, clone = clones / name, lock = clone / ".git" / phase.lock;
    fs::remove(up / "recipes/two.yaml");
    dir.write((up / "recipes/three.yaml").lexically_relative(dir.path()).string(), recipe_yaml("org/three"));
    commit(up);

    // Passes every git on, except that at its step it does what git has
    // done when killed there, says so, and hangs. The clone is what follows
    // -C.
    const fs::path bin = dir.path() / ("hang-" + phase.step), started = bin / "started";
    const fs::path stand_in = dir.write((bin / "git").lexically_relative(dir.path()).string(),
                                        "#!/bin/sh\nfor a; do [ \"$prev\" = -C ] && clone=$a; prev=$a; done\n"
                                        "case \" $* \" in *\" " + phase.step + " \"*)\n"
                                        ": > \"$clone/.git/" + phase.lock + "\"\n" + phase.half_done +
                                        ": > '" + started.string() + "'\nexec sleep 600;;\nesac\n"
                                        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    Env hanging = env;
    hanging["PATH"] = bin.string() + ":" + *env["PATH"];
    const std::string note = "an update of registry `" + name + "` has not finished, so its recipes may mix two "
                             "versions; unless one is running now, run `nimbrelctl registry update " + name + "`\n";
    {
      nimbrel::testing::BackgroundProgram update(
          {nimbrel::testing::nimbrelctl_bin().string(), "registry", "update", name}, hanging);
      ASSERT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(60), [&] { return fs::exists(started); }))
          << "git never reached the " << phase.step;
      const std::string busy = "error: another `nimbrelctl registry add`, `update` or `remove` is working in the "
                               "registry cache at " + clones.string() + "; wait for it to end, then run this again\n";
      const std::string before = registries_file();
      for (const std::vector<std::string>& args : {std::vector<std::string>{"registry", "update"},
                                                   std::vector<std::string>{"registry", "add", "other", url},
                                                   std::vector<std::string>{"registry", "remove", name}}) {
        auto refused = nimbrelctl(args);
        EXPECT_EQ(refused.status, 1) << args[1];
        EXPECT_EQ(refused.out, "") << args[1];
        EXPECT_EQ(refused.err, busy) << args[1];
      }
      EXPECT_EQ(registries_file(), before);
      auto listed = nimbrelctl({"registry", "list"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.out.ends_with("\nwarning: " + note), phase.mixed) << listed.out;
      update.kill();
    }
    ASSERT_TRUE(fs::exists(lock));

    auto listed = nimbrelctl({"registry", "list"});
    EXPECT_EQ(listed.out.ends_with(".\n\nwarning: " + note), phase.mixed) << listed.out;
    auto recipes = nimbrelctl({"recipe", "list", "--registry", name});
    EXPECT_EQ(recipes.status, 0) << recipes.err;
    EXPECT_EQ(recipes.err, phase.mixed ? "warning: " + note : "");

    auto recovered = nimbrelctl({"registry", "update", name});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(recovered.out, "removed the stale git lock " + lock.string() +
                                 ", left by a git run that was interrupted\nupdating " + name + " ... done\n");
    EXPECT_EQ(nimbrel::testing::names_in(clone / "recipes"), (std::vector<std::string>{"one.yaml", "three.yaml"}));
    EXPECT_EQ(nimbrelctl({"registry", "list"}).out.find("warning:"), std::string::npos);
    EXPECT_EQ(nimbrelctl({"recipe", "list", "--registry", name}).err, "");
  }
}

// A git that the user runs in a clone holds its lock file open; one that
// gc left running is named by gc.pid. While either may be at work, an
// update removes no lock and says why; once the holder is gone, the lock
// is stale and goes as before.
TEST_F(RegistryCommands, UpdateLeavesTheLocksOfAGitAtWork) {
  ASSERT_EQ(nimbrelctl({"registry", "add", "lab", upstream("lab", {"tiny"})}).status, 0);
  const fs::path clone = clones / "lab", lock = clone / ".git/gc.log.lock", ready = dir.path() / "holding";
  const std::string wait = ". Wait for it to end, then run this again; its lock files are left in place\n";
  {
    // Holds the lock open, as a detached `git gc` holds gc.log.lock, and
    // says with its process id that it does.
    nimbrel::testing::BackgroundProgram holder(
        {"/usr/bin/python3", "-c",
         "import os, sys, time\nheld = open(sys.argv[1], 'w')\n"
         "with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(os.getpid()))\n"
         "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\ntime.sleep(600)\n",
         lock.string(), ready.string()});
    ASSERT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(60), [&] { return fs::exists(ready); }));
    auto refused = nimbrelctl({"registry", "update", "lab"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: git is still at work in " + clone.string() + ": process " +
                               nimbrel::testing::read_file(ready) + " holds " + lock.string() + wait);
    EXPECT_TRUE(fs::exists(lock));
    holder.kill();
  }

  // A gc this machine still runs (this test's own process stands in).
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  dir.write((clone / ".git/gc.pid").lexically_relative(dir.path()).string(), fmt::format("{} {}", ::getpid(), host));
  auto gc = nimbrelctl({"registry", "update", "lab"});
  EXPECT_EQ(gc.status, 1);
  EXPECT_EQ(gc.err, fmt::format("error: git is still at work in {}: `git gc` runs as process {}, says {}{}",
                                clone.string(), ::getpid(), (clone / ".git/gc.pid").string(), wait));
  EXPECT_TRUE(fs::exists(lock));

  fs::remove(clone / ".git/gc.pid");
  auto recovered = nimbrelctl({"registry", "update", "lab"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "removed the stale git lock " + lock.string() +
                               ", left by a git run that was interrupted\nupdating lab ... done\n");
}

// git's housekeeping as a user may have configured it: a gc after every
// fetch, kept in the foreground so that one that ran cannot be missed. No
// git the registry commands run starts one.
TEST_F(RegistryCommands, NoGitOfTheRegistryCommandsStartsItsHousekeeping) {
  const std::string url = upstream("lab", {"tiny"});
  const fs::path ran = dir.path() / "gc-ran", gc_home = dir.path() / "gc-home";
  const fs::path hook = dir.write("hooks/pre-auto-gc", "#!/bin/sh\necho \"$PWD\" >> '" + ran.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  dir.write("gc-home/.gitconfig", "[core]\n\thooksPath = " + (dir.path() / "hooks").string() +
                                      "\n[gc]\n\tauto = 1\n\tautoPackLimit = 1\n\tautoDetach = false\n"
                                      "[transfer]\n\tunpackLimit = 1\n");
  env["HOME"] = gc_home.string();
  ASSERT_EQ(nimbrelctl({"registry", "add", "lab", url}).status, 0);
  for (const std::string next : {"one", "two"}) {
    dir.write("upstream/lab/recipes/" + next + ".yaml", recipe_yaml("org/" + next));
    commit(dir.path() / "upstream/lab");
    auto updated = nimbrelctl({"registry", "update"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.err, "");
  }
  EXPECT_TRUE(fs::exists(clones / "lab/recipes/two.yaml"));
  EXPECT_FALSE(fs::exists(ran)) << nimbrel::testing::read_file(ran);

  // The same fetch without the program's settings does start one.
  auto plain = nimbrel::testing::run_program({"git", "-C", (clones / "lab").string(), "fetch", "--depth", "1", "origin"},
                                             {{"HOME", gc_home.string()}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists(ran));
}

// registries.yaml replaced by what no registries file is: a link to a
// device that gives bytes for ever, a FIFO nobody writes, a file far too
// large. Every command fails at once and names the file.
TEST_F(RegistryCommands, ARegistriesFileThatIsNoFileOfItsSizeFailsEveryCommandAtOnce) {
  const fs::path file = state / "registries.yaml";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "it is a device, not a regular file"},
      {"/dev/urandom", [&] { fs::create_symlink("/dev/urandom", file); }, "it is a device, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is a FIFO, not a regular file"},
      {"300 MB", [&] { dir.write("state/registries.yaml", "registries:\n"); fs::resize_file(file, 300u << 20); },
       "it is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    c.make();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"registry", "list"}, std::vector<std::string>{"registry", "add", "lab", "file:///x"},
          std::vector<std::string>{"registry", "update"}, std::vector<std::string>{"registry", "remove", "lab"},
          std::vector<std::string>{"recipe", "list"}, std::vector<std::string>{"show", "@lab/x"},
          std::vector<std::string>{"run", "x", "--print"}}) {
      auto r = bounded(args);
      EXPECT_EQ(r.status, 1) << c.what << ": " << args[0] << " " << args[1];
      EXPECT_TRUE(r.err.ends_with("error: could not read " + file.string() + "\n  caused by: " + c.why + "\n"))
          << c.what << ": " << args[0] << " " << args[1] << "\n" << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(clones / "lab"));
}

// What a save killed before its rename leaves in the state directory: the
// next registry command removes it, and leaves a live writer's alone.
TEST_F(RegistryCommands, AKilledSavesTemporaryFileIsRemovedByTheNextCommand) {
  const pid_t dead = nimbrel::testing::ended_process();
  const std::string left = fmt::format(".registries.yaml.tmp{}.0", dead);
  const std::string live = fmt::format(".registries.yaml.tmp{}.0", ::getpid());
  add_registry("lab", {});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"registry", "remove", "lab"}, std::vector<std::string>{"registry", "list"}}) {
    dir.write("state/" + left, "registries:\n");
    dir.write("state/" + live, "registries:\n");
    auto r = nimbrelctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(state / left)) << args[1];
    EXPECT_TRUE(fs::exists(state / live)) << args[1];
  }
}

// Entries edited by hand are held to the rules `add` keeps. The recipe
// listing still lists the built-in recipes, and says what to mend.
TEST_F(RegistryCommands, AHandEditedEntryAddWouldRefuseIsNamedAndTheBuiltinsStillList) {
  const fs::path clone = clones / "nimbrel";
  dir.write((clone / "recipes/handmade.yaml").lexically_relative(dir.path()).string(), recipe_yaml("org/handmade"));
  const fs::path file = dir.write("state/registries.yaml", "registries:\n  - name: nimbrel\n    url: file:///x\n"
                                                            "    path: \"" + clone.string() + "\"\n");
  const std::string refusal = "error: " + file.string() +
                              ": entry 1 is named `nimbrel`, a name reserved for the built-in recipes; rename that "
                              "entry\n";
  auto recipes = nimbrelctl({"recipe", "list"});
  EXPECT_EQ(recipes.status, 1);
  EXPECT_EQ(recipes.err, refusal);
  EXPECT_TRUE(recipes.out.starts_with("NAME")) << recipes.out;
  EXPECT_EQ(recipes.out.find("handmade"), std::string::npos) << recipes.out;
  EXPECT_EQ(nimbrelctl({"registry", "list"}).err, refusal);
  EXPECT_EQ(nimbrelctl({"show", "@nimbrel/handmade"}).err, refusal);
}

// `remove` names the clone the entry records, wherever that is.
TEST_F(RegistryCommands, RemoveNamesTheCloneTheEntryRecords) {
  const fs::path elsewhere = clones / "renamed-by-hand";
  fs::create_directories(elsewhere);
  dir.write("state/registries.yaml",
            "registries:\n  - name: lab\n    url: file:///x\n    path: \"" + elsewhere.string() + "\"\n");
  auto removed = nimbrelctl({"registry", "remove", "lab"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed `lab`\nits clone is still on disk at " + elsewhere.string() +
                             "; delete it yourself if you want the space back\n");
}

// The registries file cannot be written: the clone made for it goes too.
TEST_F(RegistryCommands, AnAddThatCannotBeSavedLeavesNoClone) {
  const std::string url = upstream("lab", {"tiny"});
  dir.write("not-a-directory", "");
  auto r = nimbrelctl({"registry", "add", "lab", url},
                      {{"NIMBRELCTL_CONFIG_DIR", (dir.path() / "not-a-directory/state").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: could not create " + (dir.path() / "not-a-directory/state").string() +
                              "\n  caused by: Not a directory (os error 20)\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(clones / "lab"));
  EXPECT_EQ(nimbrel::testing::names_in(clones), std::vector<std::string>{".lock"});  // the cache's own lock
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
