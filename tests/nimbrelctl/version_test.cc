/*
 * Runs nimbrelctl with --version and expects status 0 and exactly one output line, built from
 * kVersion.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nimbrelctl-protocol/version.h"
#include "tests/support/testing.h"

namespace nimbrel {
namespace {

TEST(Version, PrintsTheVersionAndSucceeds) {
  auto r = testing::run_nimbrelctl({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("nimbrelctl {}\n", kVersion));
}

}  // namespace
}  // namespace nimbrel
