#include "nimbrelctl-core/remote_registries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "nimbrelctl-core/io/process.h"
#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::run_program;
using nimbrel::testing::TempDir;

const io::StdFileSystem real_files;

RemoteRegistry entry(std::string name, std::string url, std::string subpath, fs::path path) {
  RemoteRegistry r;
  r.name = std::move(name);
  r.url = std::move(url);
  r.subpath = std::move(subpath);
  r.path = std::move(path);
  return r;
}

void expect_same_entries(const RemoteStore& got, const RemoteStore& want) {
  ASSERT_EQ(got.registries.size(), want.registries.size());
  for (std::size_t i = 0; i < got.registries.size(); ++i) {
    EXPECT_EQ(got.registries[i].name, want.registries[i].name);
    EXPECT_EQ(got.registries[i].url, want.registries[i].url);
    EXPECT_EQ(got.registries[i].subpath, want.registries[i].subpath);
    EXPECT_EQ(got.registries[i].path, want.registries[i].path);
  }
}

// Texts that a pasted-together entry would have changed: a comment marker,
// a number, a line feed, YAML punctuation.
RemoteStore tricky_store() {
  RemoteStore store;
  store.registries = {
      entry("123", "https://example.com/lab.git #main", "recipes", "/cache/nimbrelctl/registries/123"),
      entry("lab", "file:///srv/a b\nname: evil", "sub: dir", "/cache/with space/lab"),
      entry("true", "~", "null", "- dash"),
  };
  return store;
}

TEST(RemoteStoreFile, RoundTripsTextsThatNeedQuoting) {
  TempDir dir;
  fs::path file = dir.path() / "state" / "registries.yaml";
  RemoteStore store = tricky_store();
  ASSERT_TRUE(store.save(real_files, file));
  auto back = RemoteStore::load(real_files, file);
  ASSERT_TRUE(back) << back.error().joined();
  expect_same_entries(*back, store);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "state"), fs::directory_iterator()), 1);
}

// Another YAML reader must see the same texts: nothing may depend on our
// reader taking every scalar as text.
TEST(RemoteStoreFile, WrittenFileReadsTheSameInPythonYaml) {
  TempDir dir;
  fs::path file = dir.path() / "registries.yaml";
  ASSERT_TRUE(tricky_store().save(real_files, file));
  auto py = run_program({"/usr/bin/python3", "-c",
                         "import sys, yaml, json\n"
                         "doc = yaml.safe_load(open(sys.argv[1]))\n"
                         "print(json.dumps(doc['registries'], sort_keys=True))\n",
                         file.string()});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            R"([{"name": "123", "path": "/cache/nimbrelctl/registries/123", "subpath": "recipes", )"
            R"("url": "https://example.com/lab.git #main"}, {"name": "lab", "path": "/cache/with space/lab", )"
            R"("subpath": "sub: dir", "url": "file:///srv/a b\nname: evil"}, {"name": "true", "path": "- dash", )"
            R"("subpath": "null", "url": "~"}])"
            "\n");
}

TEST(RemoteStoreFile, PathThatIsNotUtf8CannotBeWritten) {
  RemoteStore store;
  store.registries = {entry("lab", "u", "recipes", fs::path("/cache/\xff"))};
  auto text = store.to_yaml();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

struct ReadCase {
  const char* name;
  const char* text;
  std::vector<std::string> names;  // when it loads
  const char* error = nullptr;     // the start of the message when it does not; "" for any
};

class RemoteStoreRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RemoteStoreRead, FollowsTheReadingRules) {
  const ReadCase& c = GetParam();
  auto store = RemoteStore::parse(c.text);
  if (c.error) {
    ASSERT_FALSE(store) << "loaded: " << c.text;
    EXPECT_TRUE(store.error().message().starts_with(c.error)) << store.error().message();
    if (*c.error) {
      EXPECT_NE(store.error().message().find(" line "), std::string::npos) << store.error().message();
    }
    return;
  }
  ASSERT_TRUE(store) << store.error().joined();
  std::vector<std::string> names;
  for (const auto& r : store->registries) names.push_back(r.name);
  EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RemoteStoreRead,
    ::testing::Values(
        ReadCase{"empty", "", {}},
        ReadCase{"comment_only", "# nothing yet\n", {}},
        ReadCase{"key_without_value", "registries:\n", {}},
        ReadCase{"unknown_key_beside", "version: 3\nregistries:\n", {}},
        ReadCase{"flow_empty", "registries: []\n", {}},
        ReadCase{"number_name", "registries:\n- name: 123\n  url: u\n  path: /p\n", {"123"}},
        ReadCase{"unknown_entry_key", "registries:\n- name: a\n  url: u\n  path: /p\n  branch: main\n", {"a"}},
        ReadCase{"missing_url", "registries:\n- name: a\n  path: /p\n", {}, "missing field `url`"},
        ReadCase{"missing_name_first", "registries:\n- path: /p\n", {}, "missing field `name`"},
        ReadCase{"dash_alone", "registries:\n-\n", {}, "missing field `name`"},
        ReadCase{"duplicate_registries", "registries:\nregistries:\n", {}, "duplicate field `registries`"},
        ReadCase{"duplicate_entry_key", "registries:\n- name: a\n  name: b\n  url: u\n  path: /p\n", {},
                 "duplicate field `name`"},
        ReadCase{"explicit_null_list", "registries: ~\n", {}, "invalid type"},
        ReadCase{"top_level_sequence", "- a\n", {}, "invalid type"},
        ReadCase{"entry_is_sequence", "registries:\n- [a]\n", {}, "invalid type"},
        ReadCase{"two_documents", "registries:\n---\nregistries:\n", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A null-looking scalar is a text like any other; before, it failed every
// command that loads the file.
TEST(RemoteStoreRead, NullScalarsAreTheTextTheyAreWrittenWith) {
  struct Case {
    const char* file;
    std::string url, subpath;
  } cases[] = {
      {"registries:\n- name: a\n  url: u\n  subpath:\n  path: /p\n", "u", ""},
      {"registries:\n- name: a\n  url: u\n  subpath: ~\n  path: /p\n", "u", "~"},
      {"registries:\n- name: a\n  url: null\n  path: /p\n", "null", "recipes"},
      {"registries:\n- name: a\n  url: Null\n  subpath: NULL\n  path: /p\n", "Null", "NULL"},
  };
  for (const auto& c : cases) {
    auto store = RemoteStore::parse(c.file);
    ASSERT_TRUE(store) << c.file << store.error().joined();
    ASSERT_EQ(store->registries.size(), 1u);
    EXPECT_EQ(store->registries[0].url, c.url) << c.file;
    EXPECT_EQ(store->registries[0].subpath, c.subpath) << c.file;
  }
  // The list itself stays a list: `registries: ~` is still refused.
  EXPECT_FALSE(RemoteStore::parse("registries: ~\n"));
}

TEST(RemoteStoreRead, TypeErrorsNameTheExpectedForm) {
  EXPECT_NE(RemoteStore::parse("- a\n").error().message().find("struct RemoteStore"), std::string::npos);
  EXPECT_NE(RemoteStore::parse("registries:\n- 5\n").error().message().find("struct RemoteRegistry"),
            std::string::npos);
}

TEST(RemoteStoreRead, EntryWithoutSubpathGetsTheDefault) {
  auto store = RemoteStore::parse("registries:\n- name: a\n  url: u\n  path: /c/a\n");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->registries[0].subpath, "recipes");
  EXPECT_EQ(store->registries[0].path, fs::path("/c/a"));
  EXPECT_EQ(store->registries[0].files, nullptr);
  auto one = RemoteRegistry::read_entry("name: b\nurl: v\nsubpath: r\npath: /c/b\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->subpath, "r");
}

TEST(RemoteStoreLoad, MissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  auto store = RemoteStore::load(real_files, dir.path() / "cfg" / "registries.yaml");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->registries.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "cfg"));
}

// A registries file that exists but cannot be read must fail the command,
// or the next save would write a store without the user's entries.
TEST(RemoteStoreLoad, UnreadableFileIsAnErrorNotAnEmptyStore) {
  TempDir dir;
  fs::create_symlink("registries.yaml", dir.path() / "registries.yaml");  // a loop
  auto looped = RemoteStore::load(real_files, dir.path() / "registries.yaml");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().root_cause().os_code(), ELOOP);

  fs::create_directory(dir.path() / "dir.yaml");
  auto is_dir = RemoteStore::load(real_files, dir.path() / "dir.yaml");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "could not read " + (dir.path() / "dir.yaml").string());

  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  dir.write("locked/registries.yaml", "registries:\n");
  fs::permissions(locked, fs::perms::owner_write);
  auto denied = RemoteStore::load(real_files, locked / "registries.yaml");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::PermissionDenied);
}

TEST(RemoteStoreEdit, AddRefusesUnsafeReservedAndDuplicateNames) {
  RemoteStore store;
  ASSERT_TRUE(store.add(entry("lab", "u", "recipes", "/c/lab")));
  struct Case {
    const char* name;
    const char* message;
  };
  for (const Case& c : {
           Case{"builtin", "`builtin` is a reserved registry name and cannot be added"},
           Case{"nimbrel", "`nimbrel` is a reserved registry name and cannot be added"},
           Case{"lab", "a registry named `lab` is already configured"},
           Case{"../../x", "`../../x` is not a usable registry name: "},
           Case{"/etc", "`/etc` is not a usable registry name: "},
           Case{"a/b", "`a/b` is not a usable registry name: "},
           Case{"..", "`..` is not a usable registry name: "},
           Case{"", "`` is not a usable registry name: "},
           Case{"Builtin", "`Builtin` is not a usable registry name: "},
       }) {
    auto r = store.add(entry(c.name, "u", "recipes", "/c/x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  ASSERT_EQ(store.registries.size(), 1u);

  ASSERT_TRUE(store.add(entry("123", "u", "recipes", "/c/123")));
  ASSERT_TRUE(store.add(entry("my-lab.2", "u", "recipes", "/c/my-lab.2")));
  EXPECT_EQ(store.registries.back().name, "my-lab.2");
}

// A refused name is told in a registry name's own words, the character it
// may not hold escaped as everything else this program prints is.
TEST(RemoteStoreEdit, AddSaysWhichRuleANameBreaks) {
  const std::string usable = ". Use lower-case letters, digits, `.` and `-` (for example `my-lab`).";
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2Jlab", "`\\x1b[2Jlab` is not a usable registry name: it holds `\\x1b`, which a registry name may not hold"},
      {"My-lab", "`My-lab` is not a usable registry name: it holds `M`, which a registry name may not hold"},
      {"lab\u202e", "`lab\\xe2\\x80\\xae` is not a usable registry name: it holds `\\xe2\\x80\\xae`, which a registry "
                    "name may not hold"},
      {"-lab", "`-lab` is not a usable registry name: a registry name must start with a letter or digit"},
      {"lab.", "`lab.` is not a usable registry name: a registry name must not end with `.` or `-`"},
      {std::string(65, 'a'), "`" + std::string(65, 'a') + "` is not a usable registry name: a registry name is at most "
                             "64 characters long, and this one has 65 bytes"},
  };
  for (const auto& [name, why] : cases) {
    RemoteStore store;
    auto r = store.add(entry(name, "u", "recipes", "/c/x"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), why + usable);
  }
}

// A URL whose credentials cannot be told apart is refused before anything
// prints it, and the refusal shows none of it.
TEST(RemoteStoreEdit, AddRefusesAUrlWhoseCredentialsCannotBeToldApart) {
  RemoteStore store;
  auto r = store.add(entry("lab", "https://alice:pa/ss@example.org/r", "recipes", "/c/lab"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the URL given for registry `lab` cannot be parsed: it holds an `@` after its host, so where its user name "
            "or password ends is open to guesses. Write each `@`, `/`, `?` and `#` inside a user name or password as "
            "`%40`, `%2F`, `%3F` and `%23`.");
  EXPECT_TRUE(store.registries.empty());
  EXPECT_TRUE(store.add(entry("lab", "https://alice:pa%2Fss@example.org/r", "recipes", "/c/lab")));
}

// The recipe directory must lie inside the clone: an absolute subpath, or
// one that climbs with "..", would list and read recipes from anywhere.
TEST(RemoteStoreEdit, AddRefusesASubpathThatLeavesTheClone) {
  const std::string absolute = "is an absolute path", climbs = "climbs out of the clone with `..`";
  for (auto [subpath, why] : std::vector<std::pair<std::string, std::string>>{
           {"/abs/dir", absolute}, {"/", absolute}, {"..", climbs}, {"../..", climbs}, {"recipes/../../x", climbs},
           {"a/..", climbs}}) {
    RemoteStore store;
    auto r = store.add(entry("lab", "u", subpath, "/c/lab"));
    ASSERT_FALSE(r) << subpath;
    EXPECT_EQ(r.error().message(), "the subpath `" + subpath + "` of registry `lab` " + why +
                                       ". A subpath names a folder inside the repository, such as `recipes`.");
    EXPECT_TRUE(store.registries.empty());
  }
  for (const char* subpath : {"", "recipes", "./recipes", "a/b/", "a..b", "..x"}) {
    RemoteStore store;
    EXPECT_TRUE(store.add(entry("lab", "u", subpath, "/c/lab"))) << subpath;
  }
}

// A registries file edited by hand is held to the rules `add` keeps, and
// the refusal says which entry of which file to mend. A name that breaks
// them is shown escaped: it may carry escape sequences.
TEST(RemoteStoreLoad, EntriesAddWouldRefuseAreRefusedNamingFileAndEntry) {
  const std::string good = "- name: good\n  url: u\n  path: /c/good\n";
  const auto with_name = [&](const std::string& name) {
    return good + "- name: \"" + name + "\"\n  url: u\n  path: /c/x\n";
  };
  const std::string usable = ". Use lower-case letters, digits, `.` and `-` (for example `my-lab`); edit that entry";
  const std::pair<std::string, std::string> cases[] = {
      {with_name("nimbrel"), "entry 2 is named `nimbrel`, a name reserved for the built-in recipes; rename that entry"},
      {with_name("builtin"), "entry 2 is named `builtin`, a name reserved for the built-in recipes; rename that entry"},
      {with_name(""), "the name `` of entry 2 is not a usable registry name: a registry name cannot be empty" + usable},
      {with_name("\\e[2Jlab"), "the name `\\x1b[2Jlab` of entry 2 is not a usable registry name: it holds `\\x1b`, "
                                "which a registry name may not hold" + usable},
      {with_name("../x"), "the name `../x` of entry 2 is not a usable registry name: it holds `/`, which a registry "
                          "name may not hold" + usable},
      {with_name("good"), "entries 1 and 2 are both named `good`; rename or remove one of them"},
      {good + "- name: lab\n  url: u\n  subpath: ../..\n  path: /c/lab\n",
       "the subpath `../..` of registry `lab` climbs out of the clone with `..`. A subpath names a folder inside the "
       "registry's clone, such as `recipes`; edit that entry"},
  };
  TempDir dir;
  for (const auto& [entries, why] : cases) {
    const fs::path file = dir.write("registries.yaml", "registries:\n" + entries);
    auto store = RemoteStore::load(real_files, file);
    ASSERT_FALSE(store) << entries;
    EXPECT_EQ(store.error().message(), file.string() + ": " + why);
    EXPECT_EQ(store.error().message().find('\x1b'), std::string::npos);
  }
}

TEST(RemoteStoreEdit, RemoveDropsEveryEntryOfExactlyThatName) {
  RemoteStore store;
  store.registries = {entry("a", "1", "r", "/1"), entry("b", "2", "r", "/2"), entry("a", "3", "r", "/3")};
  EXPECT_FALSE(store.remove("A"));
  EXPECT_EQ(store.registries.size(), 3u);
  EXPECT_TRUE(store.remove("a"));
  ASSERT_EQ(store.registries.size(), 1u);
  EXPECT_EQ(store.registries[0].name, "b");
}

class GuardCachePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "cache" / "registries";
    fs::create_directories(root / "lab");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(dir.path() / "cache" / "registries2" / "x");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "escape");
  }
  std::string refusal(const fs::path& clone) const {
    return "refusing to update " + clone.string() + ": it is outside the registry cache at " + root.string();
  }
  TempDir dir;
  fs::path root;
};

TEST_F(GuardCachePath, AcceptsClonesInsideTheCache) {
  EXPECT_TRUE(RemoteStore::guard_cache_path(root, root / "lab"));
  EXPECT_TRUE(RemoteStore::guard_cache_path(root, root / "not-cloned-yet"));
  EXPECT_TRUE(RemoteStore::guard_cache_path(root / "", root / "." / "lab"));
}

TEST_F(GuardCachePath, RefusesPathsThatLeaveIt) {
  struct Case {
    fs::path clone;
    fs::path named;  // the path the refusal names
  };
  for (const Case& c : {
           Case{root / "lab" / ".." / "lab", root / "lab" / ".." / "lab"},  // even when it would land inside
           Case{root / ".." / ".." / "elsewhere", root / ".." / ".." / "elsewhere"},
           Case{dir.path() / "cache" / "registries2" / "x", dir.path() / "cache" / "registries2" / "x"},
           Case{dir.path() / "elsewhere", dir.path() / "elsewhere"},
           Case{root / "escape", fs::canonical(dir.path() / "elsewhere")},  // the link's target
       }) {
    auto r = RemoteStore::guard_cache_path(root, c.clone);
    ASSERT_FALSE(r) << c.clone;
    EXPECT_EQ(r.error().message(), refusal(c.named));
  }
}

// ---- git ----

// Runs a git command in the test, failing the test when it fails.
void git(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{"git", "-c", "user.name=test", "-c", "user.email=test@example.com",
                                "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv, {}, cwd);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(GitArgv, AreTheDocumentedVectors) {
  const std::vector<std::string> git = {"git", "-c", "gc.auto=0", "-c", "maintenance.auto=0"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), git.begin(), git.end());
    return args;
  };
  EXPECT_EQ(git_clone_argv("-u", "/c/lab"), with({"clone", "--no-local", "--depth", "1", "--", "-u", "/c/lab"}));
  auto update = git_update_argv("/c/lab");
  EXPECT_EQ(update[0], with({"-C", "/c/lab", "--git-dir=.git", "fetch", "--depth", "1", "origin"}));
  EXPECT_EQ(update[1], with({"-C", "/c/lab", "--git-dir=.git", "reset", "--hard", "FETCH_HEAD"}));
}

TEST(GitRegistry, ClonesFetchesAndResetsALocalRepository) {
  TempDir dir;
  fs::path origin = dir.path() / "origin";
  fs::create_directories(origin / "recipes");
  dir.write("origin/recipes/alpha.yaml", "model: org/alpha\ncontainer: img:1\nruntime: nimbrel\n");
  git({"init", "-q"}, origin);
  git({"add", "."}, origin);
  git({"commit", "-q", "-m", "one"}, origin);

  const io::StdProcessRunner runner;
  fs::path clone = dir.path() / "cache" / "nimbrelctl" / "registries" / "lab";
  auto cloned = runner.run(git_clone_argv("file://" + origin.string(), clone));
  ASSERT_TRUE(cloned) << cloned.error().joined();
  ASSERT_EQ(cloned->code, 0) << cloned->stderr;

  RemoteRegistry lab =
      entry("lab", "file://" + origin.string(), "recipes", clone).with_fs(std::make_shared<io::StdFileSystem>());
  EXPECT_EQ(lab.recipe_names(), std::vector<std::string>{"alpha"});

  // Upstream moves on; a local edit in the clone is thrown away by the reset.
  dir.write("origin/recipes/beta.yaml", "model: org/beta\ncontainer: img:2\nruntime: nimbrel\n");
  git({"add", "."}, origin);
  git({"commit", "-q", "-m", "two"}, origin);
  dir.write("cache/nimbrelctl/registries/lab/recipes/alpha.yaml", "tampered");

  for (const auto& argv : git_update_argv(clone)) {
    auto r = runner.run(argv);
    ASSERT_TRUE(r) << r.error().joined();
    ASSERT_EQ(r->code, 0) << r->stderr;
  }
  EXPECT_EQ(lab.recipe_names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(read_file(clone / "recipes" / "alpha.yaml"), "model: org/alpha\ncontainer: img:1\nruntime: nimbrel\n");
}

// A clone directory that is not a repository must not make git reset the
// repository that happens to hold it.
TEST(GitRegistry, UpdateNeverReachesARepositoryAbove) {
  TempDir dir;
  fs::path outer = dir.path() / "outer";
  fs::create_directories(outer / "cache" / "lab");
  dir.write("outer/keep.txt", "precious\n");
  git({"init", "-q"}, outer);
  git({"add", "keep.txt"}, outer);
  git({"commit", "-q", "-m", "outer"}, outer);
  dir.write("outer/keep.txt", "uncommitted work\n");

  const io::StdProcessRunner runner;
  for (const auto& argv : git_update_argv(outer / "cache" / "lab")) {
    auto r = runner.run(argv);
    ASSERT_TRUE(r);
    EXPECT_NE(r->code, 0);
  }
  EXPECT_EQ(read_file(outer / "keep.txt"), "uncommitted work\n");
}

TEST(RemoteRegistryLoad, ReadsNestedNamesAndNothingOutsideTheRecipeDirectory) {
  TempDir dir;
  dir.write("clone/recipes/family/model.yaml", "model: org/m\ncontainer: img\nruntime: nimbrel\n");
  dir.write("clone/recipes/Upper.yaml", "model: org/u\ncontainer: img\nruntime: nimbrel\n");
  dir.write("clone/secret.yaml", "model: org/s\ncontainer: img\nruntime: nimbrel\n");
  RemoteRegistry lab = entry("lab", "url", "recipes", dir.path() / "clone");
  EXPECT_FALSE(lab.load("family/model")) << "no file-system handle: nothing";

  lab = std::move(lab).with_fs(std::make_shared<io::StdFileSystem>());
  auto nested = lab.load("family/model");
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ((*nested)->name, "family/model");
  EXPECT_EQ((*nested)->model, "org/m");
  EXPECT_EQ((*nested)->source, (RecipeSource{RecipeSource::Registry{"lab", "url"}}));

  EXPECT_EQ(lab.recipe_names(), std::vector<std::string>{"Upper"}) << "listed, though it cannot be loaded";
  for (const char* name : {"Upper", "../secret", "family/../../secret", "family//model", "", "missing"})
    EXPECT_FALSE(lab.load(name)) << name;
}

// A registry's files are another party's. Whatever its clone holds, only
// regular files inside it of a recipe's size are read; anything else is
// reported with the reason, and nothing of it reaches the message.
TEST(RemoteRegistryLoad, AFileThatIsThereButNotReadGivesTheReason) {
  TempDir dir;
  const fs::path clone = dir.path() / "clone", recipes = clone / "recipes";
  const std::string good = "model: org/m\ncontainer: img\nruntime: nimbrel\n";
  dir.write("clone/recipes/tiny.yaml", good);
  dir.write("clone/recipes/big.yaml", good + "# " + std::string(kMaxRecipeBytes, 'x') + "\n");
  dir.write("outside/good.yaml", good);
  fs::create_symlink("tiny.yaml", recipes / "alias.yaml");
  fs::create_symlink("/etc/passwd", recipes / "passwd.yaml");
  fs::create_symlink("/dev/zero", recipes / "zero.yaml");
  fs::create_symlink(dir.path() / "outside" / "good.yaml", recipes / "elsewhere.yaml");
  ASSERT_EQ(::mkfifo((recipes / "fifo.yaml").c_str(), 0600), 0);
  const RemoteRegistry lab =
      entry("lab", "url", "recipes", clone).with_fs(std::make_shared<io::StdFileSystem>());

  for (const char* name : {"tiny", "alias"}) {
    auto loaded = lab.load(name);
    ASSERT_TRUE(loaded && *loaded) << name;
    EXPECT_EQ((*loaded)->model, "org/m");
  }
  const std::pair<const char*, std::string> refused[] = {
      {"passwd", "leads to /etc/passwd, outside " + clone.string()},
      {"elsewhere", "leads to " + (dir.path() / "outside/good.yaml").string() + ", outside " + clone.string()},
      {"zero", "leads to /dev/zero, outside " + clone.string()},
      {"fifo", "is a FIFO, not a regular file"},
      {"big", "is larger than 1 MiB"},
  };
  for (const auto& [name, reason] : refused) {
    auto loaded = lab.load(name);
    ASSERT_TRUE(loaded) << name << " gave nothing";
    ASSERT_FALSE(*loaded) << name << " was read";
    EXPECT_EQ(loaded->error().message(), fmt::format("{}: could not read recipe: {}/{}.yaml {}", name,
                                                     recipes.string(), name, reason));
    EXPECT_TRUE(loaded->error().debug().starts_with("Unreadable { name: ")) << loaded->error().debug();
  }

  // A recipe directory that is itself a link out of the clone reads nothing.
  fs::create_symlink(dir.path() / "outside", clone / "linked");
  auto through = entry("lab", "url", "linked", clone).with_fs(std::make_shared<io::StdFileSystem>()).load("good");
  ASSERT_TRUE(through && !*through);
  EXPECT_NE(through->error().message().find(", outside " + clone.string()), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::core
