#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel {
namespace {

TEST(Version, PrintsTheVersionAndSucceeds) {
  auto r = testing::run_nimbrelctl({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nimbrelctl 0.4.0\n");
}

}  // namespace
}  // namespace nimbrel
