/*
 * Checks base directories, the home directory, the host name, user ids, PATH lookup and log
 * redirection. Variables reach the code under test as an Environment value built for each case.
 * Calls meant to change process-wide state, the host name and the standard descriptors, run in a
 * forked child that reports back through a pipe, a log file or its exit status. The parent
 * collects that result, reaps the child and does the checking, so gtest assertions run only in the
 * parent.
 */
#include "nimbrelctl-core/platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::environment;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;

// One xdg value feeds both XDG variables, so config and cache succeed or fail together in a row.
// nullopt leaves a variable unset, which is a different case from an empty string.
struct BaseCase {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string config;  // expected config_base; empty when it must fail
  std::string cache;   // expected cache_base; when both fail, why HOME does not count
};

class BaseDirTest : public ::testing::TestWithParam<BaseCase> {};

// A row with an empty config expects both lookups to fail; any other row expects two paths.
TEST_P(BaseDirTest, FollowsXdgThenHome) {
  const BaseCase& c = GetParam();
  const Environment env = environment({{"XDG_CONFIG_HOME", c.xdg}, {"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}});
  auto config = platform::config_base(env);
  auto cache = platform::cache_base(env);
  if (c.config.empty()) {
    ASSERT_FALSE(config);
    ASSERT_FALSE(cache);
    EXPECT_EQ(config.error().message(), "HOME is not set, so there is nowhere to keep this node's state");
    // Only the cache is missing when the state directory is given apart.
    EXPECT_EQ(cache.error().message(),
              "neither XDG_CACHE_HOME nor HOME is set, so there is nowhere to keep this node's cache");
    // The outer message says HOME is not set even when it is empty or relative, so only the cause
    // tells those cases apart.
    for (const Error& e : {config.error(), cache.error()}) {
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), c.cache) << "the reason HOME does not count";
      // This holds even for the no_home row, whose cause reads "environment variable not found".
      EXPECT_FALSE(e.has_kind(ErrorKind::NotFound));
    }
    return;
  }
  ASSERT_TRUE(config) << config.error().joined();
  EXPECT_EQ(config->string(), c.config);
  EXPECT_EQ(cache->string(), c.cache);
}

// A usable XDG value is returned untouched, trailing space included, while a blank or non-UTF-8
// one counts as unset and HOME plus .config or .cache is used. HOME is judged only when it is
// needed: with XDG at /x, an empty HOME does no harm. The names become gtest suffixes, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Env, BaseDirTest,
    ::testing::Values(BaseCase{"xdg_used_as_set", "/x/y ", "/home/u", "/x/y ", "/x/y "},
                      BaseCase{"blank_xdg_falls_back", "   ", "/home/u", "/home/u/.config", "/home/u/.cache"},
                      BaseCase{"unset_xdg_falls_back", std::nullopt, "/home/u", "/home/u/.config", "/home/u/.cache"},
                      BaseCase{"invalid_xdg_falls_back", "/x\xff", "/h", "/h/.config", "/h/.cache"},
                      BaseCase{"xdg_beside_an_empty_home", "/x", "", "/x", "/x"},
                      // An empty or relative HOME would put the node's identity
                      // under whatever directory a command runs in.
                      BaseCase{"empty_home", std::nullopt, "", "", "environment variable is empty"},
                      BaseCase{"relative_home", " ", "relative/home", "",
                               "environment variable is the relative path \"relative/home\""},
                      BaseCase{"no_home", std::nullopt, std::nullopt, "", "environment variable not found"},
                      BaseCase{"home_not_utf8", "", "/h\xff", "", "environment variable was not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Platform, HomeDirIsHomeAsSet) {
  const Environment env = environment({{"HOME", "/home/someone"}});
  EXPECT_EQ(platform::home_dir(env).value(), fs::path("/home/someone"));
  EXPECT_EQ(platform::home_string(env).value(), "/home/someone");
  // Unset, empty and relative HOME all end in the same message from both functions.
  for (const Environment& homeless : {Environment(), environment({{"HOME", ""}}), environment({{"HOME", "h"}})}) {
    EXPECT_EQ(platform::home_dir(homeless).error().message(),
              "HOME is not set, so there is nowhere to keep this node's state");
    EXPECT_EQ(platform::home_string(homeless).error().message(),
              "HOME is not set, so there is nowhere to keep this node's state");
  }
}

// The host name can only be changed in a private UTS namespace (root).
TEST(Platform, BlankHostNameFallsBack) {
  struct Case {
    const char* os_name;
    std::optional<std::string> env;
    std::string want;
  };
  // The system name is trimmed first. If nothing is left, HOSTNAME is tried, and an empty HOSTNAME
  // gives way to the fallback argument.
  for (const Case& c : {Case{"  box-1 \t", std::nullopt, "box-1"}, Case{"   ", std::nullopt, "fallback"},
                        Case{"   ", "from-env", "from-env"}, Case{" ", "", "fallback"}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The new namespace must come before sethostname, or a run as root would rename the real
      // machine. Exit code 77 tells the parent that the setup was not permitted.
      if (unshare(CLONE_NEWUTS) != 0) _exit(77);
      if (sethostname(c.os_name, strlen(c.os_name)) != 0) _exit(77);
      std::string got = platform::hostname_or(environment({{"HOSTNAME", c.env}}), "fallback");
      (void)!::write(fds[1], got.data(), got.size());
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // program.
      _exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. Otherwise read would never see end of file
    // and the loop below would hang.
    std::string got;
    char buf[300];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private UTS namespace here";
    EXPECT_EQ(got, c.want) << "host name '" << c.os_name << "'";
  }
}

// getuid and getgid give the real ids, not the effective ones, which differ in a set-user-ID
// program.
TEST(Platform, PosixUserIsTheRealIds) {
  auto user = platform::posix_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, getuid());
  EXPECT_EQ(user->gid, getgid());
}

TEST(Platform, WhichSkipsNonExecutablesAndDirectories) {
  TempDir dir;
  fs::path plain = dir.write("one/tool", "");
  ::chmod(plain.c_str(), 0644);
  // A directory's execute bits mean search permission, so a test of the mode bits alone would take
  // this one for a program.
  fs::create_directories(dir.path() / "two" / "tool");
  ::chmod((dir.path() / "two" / "tool").c_str(), 0755);
  fs::path exe = dir.write("three/tool", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0700);
  // The empty entries, at the start and in the middle, must not end the search before it reaches
  // the third directory.
  std::string path = "::" + (dir.path() / "one").string() + ":" + (dir.path() / "two").string() + "::" +
                     (dir.path() / "three").string();
  const Environment env = environment({{"PATH", path}});
  EXPECT_EQ(platform::which(env, "tool"), std::optional<fs::path>(exe));
  EXPECT_EQ(platform::which(env, "absent-tool"), std::nullopt);
  // Without PATH nothing is found; no default search path steps in.
  EXPECT_EQ(platform::which(Environment(), "tool"), std::nullopt);
}

// Redirection changes this process's descriptors, so it runs in a child.
TEST(Platform, RedirectStdioCreatesTheDirectoryAndAppends) {
  TempDir dir;
  fs::path log = dir.path() / "logs" / "deeper" / "agent.log";
  for (const char* line : {"first", "second"}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!platform::redirect_stdio(log)) _exit(1);
      std::string out = std::string(line) + " out\n", err = std::string(line) + " err\n";
      (void)!::write(STDOUT_FILENO, out.data(), out.size());
      (void)!::write(STDERR_FILENO, err.data(), err.size());
      _exit(0);
    }
    int status = 0;
    // Waiting before the next fork fixes the order of the lines in the log.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Both descriptors end up in one file, and the second run adds to it instead of truncating it.
  EXPECT_EQ(read_file(log), "first out\nfirst err\nsecond out\nsecond err\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "file" is a regular file, so no directory can be made beneath it. The call is expected to
  // fail, which is why it needs no child, and the error names the directory, not the log.
  fs::path blocked = dir.write("file", "") / "agent.log";
  auto r = platform::redirect_stdio(blocked / "x.log");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating " + blocked.string());
}

// A link in the log's place is refused, not followed: where another account
// can write, it would point the agent's output at any file of the user's.
TEST(Platform, RedirectStdioRefusesALinkInTheLogsPlace) {
  TempDir dir;
  const fs::path victim = dir.write("precious", "keep me\n");
  const fs::path log = dir.path() / "agent.log";
  fs::create_symlink(victim, log);
  auto r = platform::redirect_stdio(log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), log.string() +
                                     " is a symbolic link, and the log is not written through one: whoever can make "
                                     "it can point it at any file of yours. Remove the link, or choose another log "
                                     "file.");
  // The target must be neither truncated nor appended to, so its content is checked as well as the
  // error.
  EXPECT_EQ(read_file(victim), "keep me\n");
}

}  // namespace
}  // namespace nimbrel::core
