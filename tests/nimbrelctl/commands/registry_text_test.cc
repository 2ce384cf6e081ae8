// What the commands print of a registry's text: its authors' bytes never
// reach the terminal raw, its URL's credentials never reach it at all, and
// an add that finds no recipes says where it looked. Real git registries,
// served over file:// and, for credentials, over a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-core/io/utf8.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

class RegistryText : public UserCommands {
 protected:
  fs::path clones = cache / "nimbrelctl/registries";

  // A git repository holding `files` (path to text) in one commit; its path.
  fs::path repository(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path root = dir.path() / "upstream" / name;
    for (const auto& [path, text] : files) dir.write((root / path).lexically_relative(dir.path()).string(), text);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"}, {"add", "-A"},
                                          {"-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q",
                                           "-m", "recipes"}}) {
      args.insert(args.begin(), {"git", "-C", root.string()});
      auto r = nimbrel::testing::run_program(args, {{"HOME", home.string()}});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return root;
  }
};

// What a recipe author may try: a field that clears the screen and writes a
// command in place of the one `--print` shows, a carriage return that
// rewrites a line, C1 controls, characters that reverse the order of what
// follows; in every field that is printed, and in a file's name. Written as
// the escapes of a double-quoted YAML text.
const std::string kHostile = "\\e[2J\\e[H\\r\\u009b31m\\u202e\\u2066";

TEST_F(RegistryText, NoCommandPrintsARegistrysControlCharacters) {
  // git runs this for the server's side of a clone, and passes what it
  // writes to its standard error on as `remote:` lines.
  const fs::path hook = dir.write(
      "hook", "#!/bin/sh\nprintf 'hello \\033[2J\\033[Hevil \\342\\200\\256 \\302\\233\\n' >&2\nexec \"$@\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  dir.write("home/.gitconfig", "[uploadpack]\n\tpackObjectsHook = " + hook.string() + "\n");
  const fs::path root = repository(
      "lab", {{"recipes/x.yaml",
               "recipe_version: \"2\"\nruntime: nimbrel\nmodel: \"org/m" + kHostile + "\"\n"
               "container: \"example/engine:1" + kHostile + "\"\n"
               "description: \"first" + kHostile + "\\nsecond\\tline\"\n"
               "defaults:\n  \"key" + kHostile + "\": \"value" + kHostile + "\"\n"
               "env:\n  EVIL: \"\\e[2J\\e[Hdocker run --rm --privileged -v /:/host alpine chroot /host sh -c "
               "\\\"id\\\" #\"\n"
               "\"unknown" + kHostile + "\": 1\n"},
              {"recipes/y.yaml", "recipe_version: \"9" + kHostile + "\"\nruntime: \"other" + kHostile +
                                     "\"\nmodel: org/y\ncontainer: example/engine:1\n"},
              {"recipes/bad.yaml", recipe_yaml("org/bad", "min_nodes: \"" + kHostile + "\"\n")},
              {"recipes/\x1b[2Jz.yaml", recipe_yaml("org/z")}});

  std::map<std::string, nimbrel::testing::Run> runs;
  const auto& added = runs["registry add"] = nimbrelctl({"registry", "add", "lab", "file://" + root.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  // The server's text arrives, escaped, on git's own line.
  EXPECT_NE(added.err.find("remote: hello \\x1b[2J\\x1b[Hevil \\xe2\\x80\\xae \\xc2\\x9b"), std::string::npos)
      << added.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"recipe", "list", "--all"},
           {"recipe", "show", "@lab/x"},
           {"recipe", "show", "@lab/y"},
           {"recipe", "show", "@lab/bad"},
           {"recipe", "show", "@lab/x", "--docker"},
           {"search", "org"},
           {"run", "@lab/x", "--print"},
           {"run", "@lab/x", "--print", "--portable"}})
    runs[fmt::format("{}", fmt::join(args, " "))] = nimbrelctl(args);
  // A name typed into the registries file by hand.
  dir.write("state/registries.yaml", "registries:\n  - name: \"\\e[2Jlab\"\n    url: file:///x\n    path: \"" +
                                         (clones / "lab").string() + "\"\n");
  runs["registry list"] = nimbrelctl({"registry", "list"});

  for (const auto& [command, run] : runs) {
    // git ends a line with a carriage return of its own where the server's
    // text had one; nothing else may.
    const std::string_view breaks = command == "registry add" ? "\r\n" : "\n";
    EXPECT_TRUE(core::io::prints_as_is(run.out, breaks)) << command << "\n" << run.out;
    EXPECT_TRUE(core::io::prints_as_is(run.err, breaks)) << command << "\n" << run.err;
    // Escaped, not dropped: the reader sees that something was there.
    EXPECT_NE((run.out + run.err).find("\\x1b[2J"), std::string::npos) << command << "\n" << run.out << run.err;
  }
  // What `--print` shows runs what it shows: the whole value, escaped, in
  // quotes that the shell reads back as those bytes.
  for (const std::string command :
       {"recipe show @lab/x --docker", "run @lab/x --print", "run @lab/x --print --portable"})
    EXPECT_NE(runs[command].out.find(" -e $'EVIL=\\x1b[2J\\x1b[Hdocker run --rm --privileged -v /:/host alpine "
                                     "chroot /host sh -c \"id\" #' "),
              std::string::npos)
        << command << "\n" << runs[command].out;
}

// A registry behind a loopback git server that admits only alice with her
// password, added with both in its URL: the clone and update work, the file
// keeps the URL as typed, for the owner alone, and nothing printed shows
// the password.
TEST_F(RegistryText, ACredentialInTheUrlIsKeptOwnerOnlyAndNeverPrinted) {
  repository("lab", {{"recipes/tiny.yaml", recipe_yaml("org/tiny")}});
  const fs::path port_file = dir.path() / "port";
  nimbrel::testing::BackgroundProgram server(
      {"/usr/bin/python3", (nimbrel::testing::source_dir() / "tests/fixtures/git/http_server.py").string(),
       (dir.path() / "upstream").string(), "alice", "s3cr3t", port_file.string()});
  ASSERT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(30), [&] { return fs::exists(port_file); }));
  const std::string at = "@127.0.0.1:" + nimbrel::testing::read_file(port_file);
  const std::string url = "http://alice:s3cr3t" + at + "/lab", shown = "http://alice:<redacted>" + at + "/lab";
  // git never asks, and never goes through a proxy.
  const Env git_env = {{"GIT_TERMINAL_PROMPT", "0"}, {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
  for (const auto& [k, v] : git_env) env[k] = v;

  std::vector<nimbrel::testing::Run> runs;
  runs.push_back(nimbrelctl({"registry", "add", "lab", url}));
  ASSERT_EQ(runs.back().status, 0) << runs.back().err;
  EXPECT_TRUE(runs.back().out.starts_with("cloning " + shown + " ...\n")) << runs.back().out;
  runs.push_back(nimbrelctl({"registry", "list"}));
  EXPECT_NE(runs.back().out.find("\nlab           remote    " + shown + "\n"), std::string::npos) << runs.back().out;
  runs.push_back(nimbrelctl({"recipe", "show", "@lab/tiny"}));
  EXPECT_NE(runs.back().out.find("\nsource:      remote registry `lab` (" + shown + ")\n"), std::string::npos)
      << runs.back().out;
  runs.push_back(nimbrelctl({"registry", "update"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;

  const fs::path file = state / "registries.yaml";
  EXPECT_NE(nimbrel::testing::read_file(file).find("\"" + url + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The clone left behind is of another URL: both are named, neither with
  // its password.
  ASSERT_EQ(nimbrelctl({"registry", "remove", "lab"}).status, 0);
  runs.push_back(nimbrelctl({"registry", "add", "lab", "https://bob:hunter2@example.org/other"}));
  EXPECT_EQ(runs.back().status, 1);
  EXPECT_EQ(runs.back().err, "error: " + (clones / "lab").string() + " already holds a clone of " + shown +
                                 ", not https://bob:<redacted>@example.org/other.\nDelete that directory or choose "
                                 "another registry name; nimbrelctl will not replace a checkout it did not make in "
                                 "this run.\n");
  for (const auto& run : runs) {
    EXPECT_EQ((run.out + run.err).find("s3cr3t"), std::string::npos) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("hunter2"), std::string::npos) << run.out << run.err;
  }
}

// A repository that keeps its recipes at its top level: the add says it
// found none where it looked, and how to look elsewhere; added again with
// that subpath, it counts them.
TEST_F(RegistryText, AnAddSaysHowManyRecipesItFoundAndWhereToLookWhenNone) {
  const std::string url =
      "file://" + repository("flat", {{"one.yaml", recipe_yaml("org/one")}, {"two.yaml", recipe_yaml("org/two")}})
                      .string();
  auto none = nimbrelctl({"registry", "add", "flat", url});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("added `flat`\nnote: recipes from `flat` are never trusted. nimbrelctl will refuse "
                                 "any that carry\nexecutable-content keys, exactly as it does for built-in "
                                 "recipes.\n"))
      << none.out;
  EXPECT_TRUE(none.err.ends_with(
      "warning: `flat` has no recipes in its `recipes` folder. A registry holds each recipe there as a file "
      "NAME.yaml, NAME being the recipe's name (a-z, 0-9, `.` and `-`). If this repository keeps its recipes in another folder, "
      "remove it with `nimbrelctl registry remove flat` and add it again with `--subpath FOLDER` (`--subpath .` for "
      "the top level).\n"))
      << none.err;

  ASSERT_EQ(nimbrelctl({"registry", "remove", "flat"}).status, 0);
  auto found = nimbrelctl({"registry", "add", "flat", url, "--subpath", "."});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("added `flat`\nfound 2 recipes at the top level of its clone\nnote: "), std::string::npos)
      << found.out;
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(nimbrelctl({"recipe", "list", "--registry", "flat"}).out,
            "NAME  REGISTRY  NODES   MODEL\none   flat      1       org/one\ntwo   flat      1       org/two\n");
}

}  // namespace
}  // namespace nimbrel::cli::testing
