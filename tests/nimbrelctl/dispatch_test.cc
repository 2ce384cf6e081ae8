/*
 * Checks how a command reaches its handler and how the resulting Status turns into error text and
 * an exit status. The in-process tests build a Context from Services, fill some slots of a
 * Handlers value or leave them empty, and inspect what dispatch returns or run_command writes. The
 * remaining tests start the nimbrelctl program with a chosen environment and compare its exit
 * status, its output and the files it leaves behind. A Context refers to the runner inside
 * Services, so the Services object has to outlive it.
 */
#include "nimbrelctl/dispatch.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl/cli/read.h"
#include "tests/fakes/ports.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {
namespace fs = std::filesystem;

// Lets report_outcome write to a temporary file and hands back the text, with the exit status
// going out through `status`. Callers check `status` in a separate statement, after this call has
// set it.
std::string rendered(const Status& outcome, int* status) {
  std::FILE* f = std::tmpfile();
  *status = report_outcome(outcome, f);
  // A stream that was just written must be repositioned before it is read; this also flushes the
  // text and goes back to its start.
  std::rewind(f);
  std::string text;
  char buf[512];
  // The buffer has no terminating NUL, so each chunk is appended by its count; a count of 0 ends
  // the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(Dispatch, PrintsTheErrorChainOutermostFirst) {
  int status = -1;
  EXPECT_EQ(rendered(Status{}, &status), "");
  EXPECT_EQ(status, 0);

  EXPECT_EQ(rendered(fail("no recipe named `x`"), &status), "error: no recipe named `x`\n");
  EXPECT_EQ(status, 1);

  // Each context() call wraps what came before, so the text added last is printed first and
  // "permission denied", the root cause, comes last.
  Error chain = Error("permission denied").context("creating /s/agent.key").context("loading the identity");
  EXPECT_EQ(rendered(fail(chain), &status),
            "error: loading the identity\n"
            "  caused by: creating /s/agent.key\n"
            "  caused by: permission denied\n");
  EXPECT_EQ(status, 1);
}

// The services a handler receives, all fakes.
struct Services {
  nimbrel::testing::ScriptedRunner runner;
  core::io::StdFileSystem files;
  nimbrel::testing::FakeClock clock;
  core::Environment env;
  nimbrel::testing::FakePorts ports;
  // The runner is handed over by reference, not copied, which the next test confirms by comparing
  // addresses.
  core::Context context() const { return {runner, files, clock, env, stdout, stderr, ports}; }
};

TEST(Dispatch, TopLevelAndRecipeFormsReachTheSameHandlerWithTheContext) {
  Services services;
  const core::Context ctx = services.context();
  Handlers h;
  std::vector<std::string> seen;
  // The registry value serves as a marker: "a" and "b" show which call arrived, and "-" would show
  // that the argument was lost.
  h.recipe_list = [&](const core::Context& given, const ListArgs& a) {
    EXPECT_EQ(&given.runner, &services.runner);
    seen.push_back(a.registry.value_or("-"));
    return Status{};
  };
  h.peer_grant_control = [&](const core::Context&, const PeerNodeArgs& a) {
    seen.push_back("grant " + a.node);
    return Status{};
  };
  EXPECT_TRUE(dispatch(ctx, ListArgs{"a", false}, h));
  // The same ListArgs wrapped in a RecipeCommand must end in the recipe_list slot too, just as the
  // bare one above does.
  EXPECT_TRUE(dispatch(ctx, RecipeCommand{ListArgs{"b", false}}, h));
  EXPECT_TRUE(dispatch(ctx, PeerCommand{PeerGrantControlCommand{{"abcd"}}}, h));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "grant abcd"}));
}

TEST(Dispatch, AnEmptySlotSaysTheCommandIsNotAvailable) {
  Services services;
  // No slot is filled, so each command below must come back as an error that spells out its full
  // words, including the group, as in "agent install".
  Handlers h;
  struct Case {
    Command command;
    std::string words;
  };
  for (const auto& c : std::vector<Case>{
           {StatusCommand{}, "status"},
           {AgentCommand{AgentInstallArgs{}}, "agent install"},
           {PeerCommand{PeerRevokeControlCommand{}}, "peer revoke-control"},
           {RegistryCommand{RegistryListCommand{}}, "registry list"},
       }) {
    Status s = dispatch(services.context(), c.command, h);
    // Stops here on success, because error() may only be read from a failed Status.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "`nimbrelctl " + c.words + "` is not available in this build");
  }
}

TEST(Dispatch, ConfigDirReplacesTheInheritedValueInTheSnapshot) {
  auto cli_of = [](std::vector<std::string> args) {
    // std::get throws if parsing gave anything but a Cli, so a rejected command line fails the
    // test at once.
    return std::get<Cli>(parse_command_line(args, ParseStyle{"nimbrelctl", false}));
  };
  core::Environment env = nimbrel::testing::environment({{"NIMBRELCTL_CONFIG_DIR", "/inherited"}});
  // Two blanks differ from both the inherited path and an empty string, so trimming or skipping
  // the value would show.
  apply_global_options(cli_of({"status", "--config-dir", "  "}), env);
  EXPECT_EQ(env.get("NIMBRELCTL_CONFIG_DIR"), "  ");  // unchanged, blanks and all

  // Without the option an inherited value stays as it was.
  env = nimbrel::testing::environment({{"NIMBRELCTL_CONFIG_DIR", "/inherited"}});
  apply_global_options(cli_of({"status"}), env);
  EXPECT_EQ(env.get("NIMBRELCTL_CONFIG_DIR"), "/inherited");
}

// The directory reaches the state-directory rules and every child the
// command starts, though the process's own environment is never changed.
TEST(Dispatch, ConfigDirReachesTheStateDirectoryAndChildren) {
  nimbrel::testing::TempDir dir;
  const std::string state = (dir.path() / "given").string();
  // "mine" exists only in this directory, so finding it in the listing proves the option won over
  // /inherited/elsewhere.
  dir.write("given/registries.yaml", "registries:\n- name: mine\n  url: file:///m\n  path: /nowhere\n");
  // A `git` that notes the variable it was given and fails, so nothing is added.
  fs::path git = dir.write("bin/git", "#!/bin/sh\nprintf '%s' \"$NIMBRELCTL_CONFIG_DIR\" > \"$0.seen\"\nexit 1\n");
  // Without the execute bit the script could not be started as `git`.
  fs::permissions(git, fs::perms::owner_all);
  // The script's folder comes first on PATH, so it is found before a system git.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", dir.path().string()},
      {"NIMBRELCTL_CONFIG_DIR", "/inherited/elsewhere"},
      {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
      {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};

  auto listed = nimbrel::testing::run_nimbrelctl({"--config-dir", state, "registry", "list"}, env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("mine"), std::string::npos) << listed.out;

  auto added = nimbrel::testing::run_nimbrelctl({"--config-dir", state, "registry", "add", "lab", "file:///l"}, env);
  EXPECT_EQ(added.status, 1);
  // The script writes beside itself, hence bin/git.seen, and its printf adds no newline, so the
  // text must equal the path exactly.
  EXPECT_EQ(nimbrel::testing::read_file(dir.path() / "bin/git.seen"), state);
}

// An empty or relative HOME counts as unset: the node's identity must not
// land under whatever directory the command was run in.
TEST(Dispatch, AnEmptyOrRelativeHomeKeepsNoStateInTheWorkingDirectory) {
  nimbrel::testing::TempDir dir;
  // Starts out empty, so a single stray file or folder is enough to fail the check at the end of
  // the loop.
  const fs::path cwd = dir.path() / "somewhere";
  fs::create_directories(cwd);
  // Each HOME value is paired with the innermost cause it must produce; the two outer lines of the
  // error are the same for both.
  const std::pair<std::string, std::string> homes[] = {
      {"", "environment variable is empty"},
      {"relative/home", "environment variable is the relative path \"relative/home\""},
  };
  for (const auto& [home, why] : homes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"agent", "token"}, std::vector<std::string>{"registry", "list"}}) {
      std::vector<std::string> argv{nimbrel::testing::nimbrelctl_bin().string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = nimbrel::testing::run_program(
          argv, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"NIMBRELCTL_CONFIG_DIR", std::nullopt}}, cwd);
      EXPECT_EQ(r.status, 1) << home << " " << args[0];
      EXPECT_EQ(r.err,
                "error: NIMBRELCTL_CONFIG_DIR is not set either, so there is nowhere to keep this node's identity\n"
                "  caused by: HOME is not set, so there is nowhere to keep this node's state\n"
                "  caused by: " + why + "\n");
      // The streamed text is evaluated only when the check fails, so element 0 is never asked of
      // an empty list.
      EXPECT_TRUE(fs::is_empty(cwd)) << nimbrel::testing::names_in(cwd)[0];
    }
  }
}

// With the state directory given apart and no HOME, `run` names what it
// lacks: a place for the model cache.
TEST(Dispatch, WithoutHomeRunNamesTheMissingModelCache) {
  // std::nullopt takes a variable out of the environment, which is why the cause reads "not found"
  // here and not "is empty" as in the test above.
  nimbrel::testing::TempDir dir;
  auto r = nimbrel::testing::run_nimbrelctl(
      {"run", "gemma-4-31b-nvfp4", "--print"},
      {{"HOME", std::nullopt}, {"HF_HOME", std::nullopt}, {"NIMBRELCTL_CONFIG_DIR", (dir.path() / "state").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: neither HF_HOME nor HOME is set, so there is no model cache to give the container\n"
            "  caused by: environment variable not found\n");
}

TEST(Dispatch, UnbuiltCommandFailsWithStatusOne) {
  Services services;
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  core::Context ctx = services.context();
  // Only this copy of the context is redirected; the other services stay those of `services`.
  ctx.err = err;
  EXPECT_EQ(run_command(ctx, PeerCommand{PeerListCommand{}}, Handlers{}), 1);
  std::rewind(err);
  char buf[256] = {};
  // Takes just the bytes read, at most 255, which is ample for the one expected line.
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, err));
  std::fclose(err);
  EXPECT_EQ(text, "error: `nimbrelctl peer list` is not available in this build\n");
}

}  // namespace
}  // namespace nimbrel::cli
