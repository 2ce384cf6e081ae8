#include "nimbrelctl-core/io/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::core::io {
namespace {

const StdProcessRunner runner;

struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  std::string out;
  std::string err;
  int code;
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, CapturesStreamsAndExitCode) {
  const RunCase& c = GetParam();
  auto got = runner.run(c.argv);
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->stdout, c.out);
  EXPECT_EQ(got->stderr, c.err);
  EXPECT_EQ(got->code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Children, RunTest,
    ::testing::Values(
        RunCase{"true", {"true"}, "", "", 0},
        RunCase{"false_is_no_error", {"false"}, "", "", 1},
        RunCase{"both_streams", {"sh", "-c", "printf out; printf err >&2; exit 7"}, "out", "err", 7},
        RunCase{"stdin_is_empty", {"sh", "-c", "cat; echo done"}, "done\n", "", 0},
        RunCase{"killed_by_signal", {"sh", "-c", "kill -KILL $$"}, "", "", -1},
        RunCase{"invalid_utf8_replaced",
                {"sh", "-c", "printf 'a\\377b\\340\\200c'; printf '\\303' >&2"},
                "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c",
                "\xEF\xBF\xBD",
                0},
        RunCase{"arguments_reach_the_child_unchanged",
                {"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""},
                "a b|$HOME|*||", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A child that fills standard error before it writes anything to standard
// output stalls a runner that reads one stream to its end before the other.
TEST(ProcessRunner, TenMegabytesOnEachStreamDoNotHang) {
  const std::string script =
      "head -c 10485760 /dev/zero | tr '\\0' e >&2; head -c 10485760 /dev/zero | tr '\\0' o";
  auto got = runner.run({"sh", "-c", script});
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->code, 0);
  EXPECT_EQ(got->stdout, std::string(10485760, 'o'));
  EXPECT_EQ(got->stderr, std::string(10485760, 'e'));
}

TEST(ProcessRunner, MissingProgramNamesItWithTheOsErrorAsCause) {
  for (bool streaming : {false, true}) {
    std::vector<std::string> argv{"nimbrel-no-such-program-xyz", "arg"};
    Error e = streaming ? runner.run_streaming(argv).error() : runner.run(argv).error();
    EXPECT_EQ(e.message(), "failed to run `nimbrel-no-such-program-xyz`");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->os_code(), ENOENT);
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(ProcessRunner, EmptyArgvIsRefusedByBoth) {
  auto captured = runner.run({});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), "empty argv");
  EXPECT_EQ(captured.error().cause(), nullptr);
  auto streamed = runner.run_streaming({});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "empty argv");
}

TEST(ProcessRunner, StreamingGivesTheExitCode) {
  auto ok = runner.run_streaming({"sh", "-c", "exit 3"});
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_EQ(*ok, 3);
  auto killed = runner.run_streaming({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, -1);
}

}  // namespace
}  // namespace nimbrel::core::io
