#include "nimbrelctl-core/host.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel::core
