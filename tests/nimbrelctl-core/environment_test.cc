/*
 * Checks that an Environment keeps its own copy of the variables, captured or given, and that
 * later edits show in lookups and in the NAME=value entries.
 */
#include "nimbrelctl-core/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nimbrel::core {
namespace {

TEST(Environment, CaptureCopiesTheProcessEnvironmentOnce) {
  // The value holds an equals sign of its own, so a capture has to split NIMBREL_ENV_TEST=a=b at
  // the first one only.
  ASSERT_EQ(::setenv("NIMBREL_ENV_TEST", "a=b", 1), 0);
  const Environment env = Environment::capture();
  ::setenv("NIMBREL_ENV_TEST", "changed later", 1);
  EXPECT_EQ(env.get("NIMBREL_ENV_TEST"), "a=b");  // a snapshot, not a view
  ::unsetenv("NIMBREL_ENV_TEST");
  EXPECT_EQ(env.get("PATH"), std::getenv("PATH"));
}

TEST(Environment, SetUnsetAndTheChildsEntries) {
  Environment env(Environment::Vars{{"B", "2"}, {"A", ""}});
  EXPECT_EQ(env.get("A"), "");  // set but empty is not unset
  EXPECT_EQ(env.get("C"), std::nullopt);
  env.set("C", "x y");
  env.set("B", "3");
  env.unset("A");
  env.unset("never-set");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"B=3", "C=x y"}));
}

}  // namespace
}  // namespace nimbrel::core
