#include "nimbrelctl/dispatch.h"

#include <stdlib.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {

std::string rendered(const Status& outcome, int* status) {
  std::FILE* f = std::tmpfile();
  *status = report_outcome(outcome, f);
  std::rewind(f);
  std::string text;
  char buf[512];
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

  Error chain = Error("permission denied").context("creating /s/agent.key").context("loading the identity");
  EXPECT_EQ(rendered(fail(chain), &status),
            "error: loading the identity\n"
            "  caused by: creating /s/agent.key\n"
            "  caused by: permission denied\n");
  EXPECT_EQ(status, 1);
}

TEST(Dispatch, TopLevelAndRecipeFormsReachTheSameHandler) {
  Handlers h;
  std::vector<std::string> seen;
  h.recipe_list = [&](const ListArgs& a) {
    seen.push_back(a.registry.value_or("-"));
    return Status{};
  };
  h.peer_grant_control = [&](const PeerNodeArgs& a) {
    seen.push_back("grant " + a.node);
    return Status{};
  };
  EXPECT_TRUE(dispatch(ListArgs{"a", false}, h));
  EXPECT_TRUE(dispatch(RecipeCommand{ListArgs{"b", false}}, h));
  EXPECT_TRUE(dispatch(PeerCommand{PeerGrantControlCommand{{"abcd"}}}, h));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "grant abcd"}));
}

TEST(Dispatch, AnEmptySlotSaysTheCommandIsNotAvailable) {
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
    Status s = dispatch(c.command, h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "`nimbrelctl " + c.words + "` is not available in this build");
  }
}

TEST(Dispatch, ExportsConfigDirBeforeTheHandlerRuns) {
  unsetenv("NIMBRELCTL_CONFIG_DIR");
  std::optional<std::string> seen;
  Handlers h;
  h.containers_status = [&] {
    if (const char* v = getenv("NIMBRELCTL_CONFIG_DIR")) seen = v;
    return Status{};
  };
  std::vector<std::string> words = {"nimbrelctl", "status", "--config-dir", "  "};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(run_cli(static_cast<int>(words.size()), argv.data(), h), 0);
  EXPECT_EQ(seen, "  ");  // unchanged, blanks and all

  // Without the option an inherited value stays as it was.
  setenv("NIMBRELCTL_CONFIG_DIR", "/inherited", 1);
  seen.reset();
  EXPECT_EQ(run_cli(2, argv.data(), h), 0);
  EXPECT_EQ(seen, "/inherited");
  unsetenv("NIMBRELCTL_CONFIG_DIR");
}

TEST(Dispatch, UnbuiltCommandFailsWithStatusOne) {
  auto r = testing::run_nimbrelctl({"agent", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: `nimbrelctl agent run` is not available in this build\n");
}

}  // namespace
}  // namespace nimbrel::cli
