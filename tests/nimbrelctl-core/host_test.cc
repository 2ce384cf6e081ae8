#include "nimbrelctl-core/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {

TEST(HostSnapshotExpand, Table) {
  HostSnapshot host;
  host.vars = {{"HOME", "/home/ada"}, {"A", "x"}, {"ÄÖ", "umlaut"}, {"5", "five"}, {"with space", "ws"},
               {"V", "$HOME"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"$A", "x"},
      {"${A}", "x"},
      {"$A-b", "x-b"},            // the name ends before the minus, which stays
      {"$A/$HOME", "x//home/ada"},
      {"$ABC", ""},               // the longest run is the name
      {"${A}BC", "xBC"},
      {"end$", "end$"},           // a dollar sign at the end stays
      {"$ x", "$ x"},             // before a space
      {"$-x", "$-x"},             // before a minus
      {"$$HOME", "$/home/ada"},   // the first dollar stays, the second starts a reference
      {"$5", "five"},             // digits are a name too
      {"price $7.00", "price .00"},
      {"${}", "$"},
      {"x${", "x$"},
      {"${A", "x"},               // unterminated: the name read so far
      {"${with space}", "ws"},    // anything up to the closing brace
      {"${A$}", ""},
      {"$ÄÖ!", "umlaut!"},        // any Unicode letter
      {"$V", "$HOME"},            // values are not expanded again
      {"$UNKNOWN and ${UNKNOWN}", " and "},
  };
  for (const auto& c : cases) EXPECT_EQ(host.expand(c.in), c.out) << c.in;
}

TEST(HostSnapshot, OnlyProxyVariablesStayVisible) {
  HostSnapshot host{"/home/ada", "/hf", {{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "local"}, {"HOME", "/h"},
                                         {"HF_TOKEN", "secret"}, {"PATH", "/bin"}}, {{1, 2}}};
  auto visible = host.with_proxy_vars_only();
  EXPECT_EQ(visible.vars,
            (std::map<std::string, std::string>{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "local"}}));
  EXPECT_EQ(visible.home, host.home);
  EXPECT_EQ(visible.user, host.user);
  EXPECT_EQ(visible.expand("${HTTPS_PROXY} $HTTPS_PROXY $HF_TOKEN$HOME$PATH"), "http://p:3128 http://p:3128 ");
}

TEST(HostSnapshotOfEnvironment, ModelCacheRootAndVariables) {
  using nimbrel::testing::environment;
  auto snap = host_snapshot(environment({{"HOME", "/home/u"}, {"NIMBREL_TEST_MARKER", "x=y"}}));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->home, "/home/u");
  EXPECT_EQ(snap->hf_home, "/home/u/.cache/huggingface");
  EXPECT_EQ(snap->vars.at("NIMBREL_TEST_MARKER"), "x=y");
  EXPECT_EQ(snap->user, (std::pair{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid())}));

  // HF_HOME set, even empty, is taken.
  snap = host_snapshot(environment({{"HOME", "/home/u"}, {"HF_HOME", ""}}));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->hf_home, "");

  // A variable that is not text is left out, not mangled.
  snap = host_snapshot(environment({{"HOME", "/home/u"}, {"NIMBREL_TEST_BAD", "\xff"}}));
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->vars.contains("NIMBREL_TEST_BAD"));
}

// The error names what is missing: with HF_HOME unset, the model cache too.
TEST(HostSnapshotOfEnvironment, NeedsAHomeDirectory) {
  using nimbrel::testing::environment;
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("relative/home")}) {
    auto snap = host_snapshot(environment({{"HOME", home}}));
    ASSERT_FALSE(snap) << home.value_or("(unset)");
    EXPECT_EQ(snap.error().message(),
              "neither HF_HOME nor HOME is set, so there is no model cache to give the container");
    ASSERT_NE(snap.error().cause(), nullptr);

    snap = host_snapshot(environment({{"HOME", home}, {"HF_HOME", "/models"}}));
    ASSERT_FALSE(snap) << home.value_or("(unset)");
    EXPECT_EQ(snap.error().message(), "HOME is not set; launches need it even with HF_HOME set");
  }
}

}  // namespace
}  // namespace nimbrel::core
