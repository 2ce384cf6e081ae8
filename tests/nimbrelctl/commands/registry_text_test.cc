// What the commands print of a registry's text: its authors' bytes never
// reach the terminal raw, its URL's credentials never reach it at all, and
// an add that finds no recipes says where it looked. Real git registries,
// served over file:// and, for credentials, over a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-core/io/utf8.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

class RegistryText : public UserCommands {
 protected:
  fs::path clones = cache / "nimbrelctl/registries";
  // A loopback git server over the repositories made here, admitting what
  // the file `admitted` holds when each request comes (`USER:PASSWORD`, or
  // nothing for everyone); its host and port. git never asks for a password
  // and never goes through a proxy.
  fs::path admitted = dir.path() / "admitted";
  std::unique_ptr<nimbrel::testing::BackgroundProgram> server;
  std::string serve_over_http(const std::string& credentials) {
    dir.write("admitted", credentials);
    const fs::path port_file = dir.path() / "port";
    server = std::make_unique<nimbrel::testing::BackgroundProgram>(std::vector<std::string>{
        "/usr/bin/python3", (nimbrel::testing::source_dir() / "tests/fixtures/git/http_server.py").string(),
        (dir.path() / "upstream").string(), admitted.string(), port_file.string()});
    EXPECT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(30), [&] { return fs::exists(port_file); }));
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env[proxy] = std::nullopt;
    env["GIT_TERMINAL_PROMPT"] = "0";
    return "127.0.0.1:" + (fs::exists(port_file) ? nimbrel::testing::read_file(port_file) : "0");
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
      "hook",
      "#!/bin/sh\nprintf 'hello \\033[2J\\033[Hevil \\342\\200\\256 \\302\\233\\rREWRITTEN\\n' >&2\nexec \"$@\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  dir.write("home/.gitconfig", "[uploadpack]\n\tpackObjectsHook = " + hook.string() + "\n");
  const fs::path root = repository(
      "lab", {{"recipes/x.yaml",
               "recipe_version: \"2\"\nruntime: nimbrel\nmodel: org/m\n"
               "container: \"example/engine:1" + kHostile + "\"\n"
               "description: \"first" + kHostile + "\\nsecond\\tline\"\n"
               "defaults:\n  \"key" + kHostile + "\": \"value" + kHostile + "\"\n"
               "env:\n  EVIL: \"\\e[2J\\e[Hdocker run --rm --privileged -v /:/host alpine chroot /host sh -c "
               "\\\"id\\\" #\"\n"
               "\"unknown" + kHostile + "\": 1\n"},
              {"recipes/y.yaml", "recipe_version: \"9" + kHostile + "\"\nruntime: \"other" + kHostile +
                                     "\"\nmodel: \"org/y" + kHostile + "\"\ncontainer: example/engine:1\n"},
              {"recipes/bad.yaml", recipe_yaml("org/bad", "min_nodes: \"" + kHostile + "\"\n")},
              {"recipes/\x1b[2Jz.yaml", recipe_yaml("org/z")}});

  std::map<std::string, nimbrel::testing::Run> runs;
  const auto& added = runs["registry add"] = nimbrelctl({"registry", "add", "lab", "file://" + root.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  // The server's text arrives, escaped, on git's own line; a carriage
  // return in it too, which git follows with a `remote: ` of its own.
  EXPECT_NE(added.err.find("remote: hello \\x1b[2J\\x1b[Hevil \\xe2\\x80\\xae \\xc2\\x9b"), std::string::npos)
      << added.err;
  EXPECT_NE(added.err.find("\\rremote: REWRITTEN"), std::string::npos) << added.err;
  // A registry name typed with an escape sequence.
  runs["registry add (name)"] = nimbrelctl({"registry", "add", "\x1b[2Jlab", "file://" + root.string()});
  EXPECT_EQ(runs["registry add (name)"].err,
            "error: `\\x1b[2Jlab` is not a usable registry name: it holds `\\x1b`, which a registry name may not "
            "hold. Use lower-case letters, digits, `.` and `-` (for example `my-lab`).\n");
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
    EXPECT_TRUE(core::io::prints_as_is(run.out, "\n")) << command << "\n" << run.out;
    EXPECT_TRUE(core::io::prints_as_is(run.err, "\n")) << command << "\n" << run.err;
    // Escaped, not dropped: the reader sees that something was there (in a
    // command line, as printf's escape).
    const std::string both = run.out + run.err;
    EXPECT_TRUE(both.find("\\x1b[2J") != std::string::npos || both.find("\\033[2J") != std::string::npos)
        << command << "\n" << run.out << run.err;
  }
  // What `--print` shows runs what it shows: the whole value, escaped, in
  // a form that every shell reads back as those bytes.
  for (const std::string command :
       {"recipe show @lab/x --docker", "run @lab/x --print", "run @lab/x --print --portable"})
    EXPECT_NE(runs[command].out.find(" -e \"$(printf 'EVIL=\\033[2J\\033[Hdocker run --rm --privileged -v /:/host "
                                     "alpine chroot /host sh -c \"id\" #')\" "),
              std::string::npos)
        << command << "\n" << runs[command].out;
}

// A registry behind a loopback git server that admits only alice with her
// password, added with both in its URL: the clone and update work, the file
// keeps the URL as typed, for the owner alone, and nothing printed shows
// the password.
TEST_F(RegistryText, ACredentialInTheUrlIsKeptOwnerOnlyAndNeverPrinted) {
  repository("lab", {{"recipes/tiny.yaml", recipe_yaml("org/tiny")}});
  const std::string at = "@" + serve_over_http("alice:s3cr3t");
  ASSERT_FALSE(HasFailure());
  const std::string url = "http://alice:s3cr3t" + at + "/lab", shown = "http://alice:<redacted>" + at + "/lab";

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

// A server that refuses the token in a registry's URL, as git then quotes
// it: in the add, with the token as the user name; in an update, once the
// token that cloned has been revoked; in a query, echoed by a server that
// has no such repository. A URL whose password holds an unencoded `/` is
// refused before anything prints it or dials anywhere.
TEST_F(RegistryText, NoTokenInAUrlIsPrintedWhenTheServerRefusesIt) {
  repository("lab", {{"recipes/tiny.yaml", recipe_yaml("org/tiny")}});
  const std::string host = serve_over_http("alice:s3cr3t");
  ASSERT_FALSE(HasFailure());
  const std::string token = "ghp_T0KENx9Qe", query = "glpat-Q7vY2";
  std::deque<std::pair<std::string, nimbrel::testing::Run>> runs;
  auto run = [&](const std::string& what, const std::vector<std::string>& args) -> const nimbrel::testing::Run& {
    return runs.emplace_back(what, nimbrelctl(args)).second;
  };

  const auto& refused = run("refused add", {"registry", "add", "tok", "http://" + token + "@" + host + "/lab"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "cloning http://<redacted>@" + host + "/lab ...\n");
  EXPECT_NE(refused.err.find("fatal: could not read Password for 'http://<redacted>@" + host + "'"), std::string::npos)
      << refused.err;

  dir.write("admitted", "");  // a public repository: git sends no credential
  ASSERT_EQ(run("add", {"registry", "add", "lab", "http://" + token + "@" + host + "/lab"}).status, 0);
  dir.write("admitted", "alice:s3cr3t");  // the repository made private
  const auto& revoked = run("revoked update", {"registry", "update", "lab"});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.out, "updating lab ... failed\n");
  EXPECT_NE(revoked.err.find("fatal: could not read Password for 'http://<redacted>@" + host + "'"), std::string::npos)
      << revoked.err;

  dir.write("admitted", "");
  const auto& missing = run("missing", {"registry", "add", "q", "http://" + host + "/nope?private_token=" + query});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "cloning http://" + host + "/nope?private_token=<redacted> ...\n");
  EXPECT_NE(missing.err.find("fatal: repository 'http://" + host + "/nope?private_token=<redacted>' not found"),
            std::string::npos)
      << missing.err;

  const auto& unparsed = run("unparsed", {"registry", "add", "odd", "http://alice:s3/cr3t@" + host + "/lab"});
  EXPECT_EQ(unparsed.status, 1);
  EXPECT_EQ(unparsed.out, "");
  EXPECT_TRUE(unparsed.err.starts_with("error: the URL given for registry `odd` cannot be parsed: it holds an `@` "
                                       "after its host"))
      << unparsed.err;
  EXPECT_FALSE(fs::exists(clones / "odd"));

  run("list", {"registry", "list"});
  for (const auto& [what, r] : runs)
    for (const std::string& secret : {token, query, std::string("s3/cr3t")})
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << what << "\n" << r.out << r.err;
}

// A repository that keeps its recipes at its top level: an add says that
// the folder it looked in is not there, or holds none, and how to look
// elsewhere; added with the subpath that holds them, it counts them.
TEST_F(RegistryText, AnAddSaysHowManyRecipesItFoundAndWhereToLookWhenNone) {
  const std::string url = "file://" + repository("flat", {{"one.yaml", recipe_yaml("org/one")},
                                                          {"two.yaml", recipe_yaml("org/two")},
                                                          {"docs/README.md", "recipes are at the top"}})
                                          .string();
  const std::string advice =
      ", NAME being the recipe's name (a-z, 0-9, `.` and `-`). If this repository keeps its recipes in another "
      "folder, remove it with `nimbrelctl registry remove flat` and add it again with `--subpath FOLDER` "
      "(`--subpath .` for the top level).\n";
  const std::string missing = " in its clone, so it offers no recipes. A registry holds each recipe in that folder as "
                              "a file NAME.yaml" + advice;
  struct Case {
    std::vector<std::string> subpath;
    std::string warning;
  };
  const Case cases[] = {
      {{}, "warning: `flat` has no folder `recipes`" + missing},
      {{"--subpath", "nope"}, "warning: `flat` has no folder `nope`" + missing},
      {{"--subpath", "docs"},
       "warning: `flat` has no recipes in its `docs` folder. A registry holds each recipe there as a file NAME.yaml" +
           advice},
  };
  for (const Case& c : cases) {
    (void)nimbrelctl({"registry", "remove", "flat"});
    std::vector<std::string> args = {"registry", "add", "flat", url};
    args.insert(args.end(), c.subpath.begin(), c.subpath.end());
    auto none = nimbrelctl(args);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.ends_with("added `flat`\nnote: recipes from `flat` are never trusted. nimbrelctl will "
                                   "refuse any that carry\nexecutable-content keys, exactly as it does for built-in "
                                   "recipes.\n"))
        << none.out;
    EXPECT_TRUE(none.err.ends_with(c.warning)) << none.err;
  }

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
