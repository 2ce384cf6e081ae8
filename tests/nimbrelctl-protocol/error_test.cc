/*
 * Pins how an error chain is built, printed and classified. Each context call puts a new layer on
 * top of the first cause, render prints the layers one per line, joined puts them on a single
 * line, and the kind set by the cause can still be read from the outermost error.
 */
#include "nimbrelctl-protocol/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(Error, RendersTheChainOutermostFirst) {
  Error e = Error::from_errno(ENOENT, "reading /x/agent.key").context("loading the node identity");
  EXPECT_EQ(e.render(),
            "error: loading the node identity\n"
            "  caused by: reading /x/agent.key\n"
            "  caused by: No such file or directory (os error 2)\n");
  EXPECT_EQ(e.joined(), "loading the node identity: reading /x/agent.key: No such file or directory (os error 2)");
}

TEST(Error, KindSurvivesContextAndIsFoundAnywhereInTheChain) {
  Error e = Error::from_errno(ECONNREFUSED).context("dialling 10.0.0.2:34334").context("pairing");
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionRefused);
  EXPECT_TRUE(e.has_kind(ErrorKind::ConnectionRefused));
  EXPECT_FALSE(e.has_kind(ErrorKind::NotFound));
  EXPECT_EQ(e.root_cause().os_code(), ECONNREFUSED);
}

TEST(Error, OnlyNotFoundErrnosMeanAbsent) {
  EXPECT_EQ(kind_from_errno(ENOENT), ErrorKind::NotFound);
  EXPECT_EQ(kind_from_errno(EACCES), ErrorKind::PermissionDenied);
  EXPECT_EQ(kind_from_errno(EIO), ErrorKind::Io);
}

// The error is moved out of r on the failure path, so r must not be read after that. The outer
// fail call passes no kind, yet InvalidInput from the inner call survives.
TEST(Error, ResultCarriesTheErrorUpWithContext) {
  auto inner = []() -> Result<int> { return fail("bad length", ErrorKind::InvalidInput); };
  auto outer = [&]() -> Result<int> {
    auto r = inner();
    if (!r) return fail(std::move(r.error()).context("reading a peer frame length"));
    return *r;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading a peer frame length", "bad length"}));
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace nimbrel
