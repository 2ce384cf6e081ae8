#include "nimbrelctl-core/io/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/scripted_runner.h"
#include "tests/support/testing.h"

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

// The pieces each stream was relayed in, and the exit code.
struct Relayed {
  std::vector<std::string> out, err;
  Result<std::int32_t> code;
};

Relayed relayed(const ProcessRunner& by, const std::vector<std::string>& argv) {
  Relayed r;
  r.code = by.run_relayed(argv, [&](OutputStream stream, std::string_view piece) {
    (stream == OutputStream::Out ? r.out : r.err).emplace_back(piece);
  });
  return r;
}

// A progress line ends in a carriage return; a line longer than the limit
// comes in pieces that never split a character; what is left unended comes
// last. The default, for runners that only capture, relays the same.
TEST(ProcessRunner, RelayedOutputComesALineAtATime) {
  std::string long_line = "x";
  while (long_line.size() < kRelayPieceLimit + 10) long_line += "\u00e9";
  const std::string script = "printf '10%%\\r20%%\\rdone\\n'; printf 'warn\\n\\nlast' >&2; printf '%s' '" +
                             long_line + "'; exit 3";
  nimbrel::testing::ScriptedRunner captured;
  captured.answer("sh", nimbrel::testing::exited(3, "10%\r20%\rdone\n" + long_line, "warn\n\nlast"));
  const ProcessRunner* runners[] = {&runner, &captured};
  for (const ProcessRunner* by : runners) {
    const Relayed r = relayed(*by, {"sh", "-c", script});
    ASSERT_TRUE(r.code) << r.code.error().joined();
    EXPECT_EQ(*r.code, 3);
    EXPECT_EQ(r.err, (std::vector<std::string>{"warn\n", "\n", "last"}));
    ASSERT_EQ(r.out.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(r.out.begin(), r.out.begin() + 3),
              (std::vector<std::string>{"10%\r", "20%\r", "done\n"}));
    EXPECT_EQ(r.out[3].size(), kRelayPieceLimit - 1);  // a whole é, not half of one, goes on
    EXPECT_EQ(r.out[3] + r.out[4], long_line);
  }
}

TEST(ProcessRunner, AnEnvironmentSnapshotIsExactlyWhatChildrenGet) {
  const Environment env = nimbrel::testing::environment({{"PATH", std::getenv("PATH")}, {"NIMBREL_GIVEN", "v 1"}});
  const StdProcessRunner with_snapshot(env);
  const std::vector<std::string> show = {"sh", "-c", "printf '%s|%s' \"$NIMBREL_GIVEN\" \"${HOME-unset}\""};
  for (bool streaming : {false, true}) {
    if (streaming) {
      auto code = with_snapshot.run_streaming({"sh", "-c", "test \"$NIMBREL_GIVEN\" = 'v 1' && test -z \"${HOME+x}\""});
      ASSERT_TRUE(code) << code.error().joined();
      EXPECT_EQ(*code, 0);
      continue;
    }
    auto got = with_snapshot.run(show);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(got->stdout, "v 1|unset");  // HOME is set here, but not in the snapshot
  }
  auto bounded = with_snapshot.run_bounded(show, RunLimits{});
  ASSERT_TRUE(bounded) << bounded.error().joined();
  EXPECT_EQ(bounded->stdout, "v 1|unset");
}

using namespace std::chrono_literals;

// Whether process `pid` is gone (or only a zombie waiting for its reaper),
// looked at for at most ten seconds: well past what a kill takes on a loaded
// machine, and well short of the 30 s the grandchild would live on its own.
bool gone_soon(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RunBounded, CapturesLikeRunWithinTheLimitInASessionOfItsOwn) {
  auto got = runner.run_bounded(
      {"sh", "-c",
       "printf err >&2; cat; read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pid $pgrp $sid; exit 4"},
      RunLimits{10s, 2s});
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->stderr, "err");
  EXPECT_EQ(got->code, 4);
  // Standard input is empty (cat ends at once), and the child leads a new
  // session and process group: no controlling terminal, and one signal to
  // the group reaches all it starts.
  int pid = 0, pgrp = 0, sid = 0;
  ASSERT_EQ(std::sscanf(got->stdout.c_str(), "%d %d %d", &pid, &pgrp, &sid), 3) << got->stdout;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));
}

TEST(RunBounded, OutOfTimeIsTimedOutNamingWhatHappened) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunLimits limits;
    std::string message;
  } cases[] = {
      {"stops_on_sigterm", {"sleep", "30"}, {200ms, 2s}, "`sleep` ran past its time limit of 200ms and was stopped"},
      {"killed_when_sigterm_is_ignored",
       {"sh", "-c", "trap '' TERM; sleep 30"},
       {200ms, 300ms},
       "`sh` ran past its time limit of 200ms and was killed: it was still running 300ms after it was asked to stop"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto got = runner.run_bounded(c.argv, c.limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut) << c.name;
    EXPECT_LT(took, 10s) << c.name << ": waited for the child instead of stopping it";
  }
}

// The stop reaches what the child started, even when the child itself
// ignores it.
TEST(RunBounded, TheKillReachesGrandchildren) {
  nimbrel::testing::TempDir dir;
  const std::string pid_file = (dir.path() / "grandchild").string();
  auto got = runner.run_bounded({"sh", "-c", "trap '' TERM; sleep 30 & echo $! > \"$0\"; wait", pid_file},
                                RunLimits{300ms, 200ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  std::string pid = nimbrel::testing::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone_soon(pid)) << "grandchild " << pid << " survived";
}

// A child that exits but leaves something behind holding its output open
// still returns, with what it wrote, once the grace has passed.
TEST(RunBounded, AnExitedChildIsNotHeldUpByWhatItLeftBehind) {
  const auto start = std::chrono::steady_clock::now();
  auto got = runner.run_bounded({"sh", "-c", "sleep 30 & echo $!; exit 2"}, RunLimits{20s, 200ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->code, 2);
  EXPECT_LT(took, 10s);
  const int left = std::atoi(got->stdout.c_str());
  ASSERT_GT(left, 0) << got->stdout;
  ::kill(left, SIGKILL);
}

// The usual order of a child's end is its output closing first and the
// exit after; the other order leaves output in the pipes. Both must give
// the exit code and everything written.
TEST(RunBounded, ExitAndEndOfOutputInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t out_size;
    int code;
  } cases[] = {
      {"closes_its_output_then_keeps_running", {"sh", "-c", "printf before; exec >&- 2>&-; sleep 0.3; exit 3"}, 6, 3},
      // Less than a pipe holds, so the child is gone before a byte is read.
      {"exits_before_its_output_is_read", {"sh", "-c", "head -c 60000 /dev/zero; exit 5"}, 60000, 5},
  };
  for (const Case& c : cases) {
    auto got = runner.run_bounded(c.argv, RunLimits{20s, 2s});
    ASSERT_TRUE(got) << c.name << ": " << got.error().joined();
    EXPECT_EQ(got->code, c.code) << c.name;
    EXPECT_EQ(got->stdout.size(), c.out_size) << c.name;
  }
}

// A child whose output ends early still counts against its time limit.
TEST(RunBounded, AChildThatClosesItsOutputIsStillStoppedAtItsLimit) {
  auto got = runner.run_bounded({"sh", "-c", "exec >&- 2>&-; sleep 30"}, RunLimits{300ms, 2s});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(got.error().message(), "`sh` ran past its time limit of 300ms and was stopped");
}

TEST(RunBounded, RefusesAnEmptyArgvAndNamesAMissingProgram) {
  auto empty = runner.run_bounded({}, RunLimits{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty argv");
  auto missing = runner.run_bounded({"nimbrel-no-such-program-xyz"}, RunLimits{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to run `nimbrel-no-such-program-xyz`");
  EXPECT_EQ(missing.error().cause()->os_code(), ENOENT);
}

// A child started first sees what one started after it does, so starting
// one does not wait for it: both run at once before either is waited for.
// Run one after the other, the first would wait out its limit for a file
// that never comes.
TEST(StartBounded, ChildrenStartedTogetherRunSideBySide) {
  nimbrel::testing::TempDir dir;
  const std::string flag = (dir.path() / "second-ran").string();
  auto first = runner.start_bounded({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo saw it", flag},
                                    RunLimits{20s, 2s});
  auto second = runner.start_bounded({"sh", "-c", "echo made > \"$0\"; exit 3", flag}, RunLimits{20s, 2s});
  auto second_done = second->wait();
  ASSERT_TRUE(second_done) << second_done.error().joined();
  EXPECT_EQ(second_done->code, 3);
  auto first_done = first->wait();
  ASSERT_TRUE(first_done) << first_done.error().joined();
  EXPECT_EQ(first_done->stdout, "saw it\n");
  EXPECT_EQ(first_done->code, 0);
}

TEST(StartBounded, AChildThatCannotStartGivesItsErrorFromTheWait) {
  auto missing = runner.start_bounded({"nimbrel-no-such-program-xyz"}, RunLimits{});
  auto got = missing->wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to run `nimbrel-no-such-program-xyz`");
  EXPECT_EQ(got.error().cause()->os_code(), ENOENT);
}

// A caller that gives up on a child (an exception between start and wait)
// leaves neither the child, nor its zombie, nor what it started.
TEST(StartBounded, AChildDroppedUnwaitedIsKilledWithItsGroupAndReaped) {
  nimbrel::testing::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  auto child = runner.start_bounded(
      {"sh", "-c", "trap '' TERM; sleep 30 & echo $$ $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pids},
      RunLimits{20s, 2s});
  std::string written;
  for (int i = 0; i < 500 && written.empty(); ++i) {
    written = std::filesystem::exists(pids) ? nimbrel::testing::read_file(pids) : "";
    if (written.empty()) std::this_thread::sleep_for(10ms);
  }
  std::string shell, grandchild;
  std::istringstream(written) >> shell >> grandchild;
  ASSERT_FALSE(grandchild.empty()) << "the child did not start within 5 s";
  child.reset();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + shell)) << "child " << shell << " was left, or left unreaped";
  EXPECT_TRUE(gone_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

}  // namespace
}  // namespace nimbrel::core::io
