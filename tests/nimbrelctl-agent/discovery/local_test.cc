/*
 * Checks the operating system label and the display name taken from the host name, with the
 * HOSTNAME variable as a second source. Each name case runs in a forked child, which sends its
 * result back through a pipe for the parent to compare.
 */
#include "nimbrelctl-agent/discovery/local.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::agent::discovery {
namespace {

TEST(Local, OsLabel) {
#if defined(__APPLE__)
  EXPECT_EQ(local_os(), "macOS");
#elif defined(__linux__)
  EXPECT_EQ(local_os(), "Linux");
#endif
}

// The host name can only be changed in a private UTS namespace (root), in a
// child so that the test program keeps its own.
TEST(Local, DisplayNameFromTheHostName) {
  struct Case {
    const char* os_name;
    std::optional<std::string> env;
    std::string want;
  };
  // A blank host name falls through to HOSTNAME, and if that is unset or empty, to "nimbrel-node".
  // Either source is cleaned of control characters and outer spaces.
  for (const Case& c : {Case{"   ", std::nullopt, "nimbrel-node"}, Case{"   ", "", "nimbrel-node"},
                        Case{"\x07 lab-3 ", std::nullopt, "lab-3"}, Case{" ", "  from env\x01  ", "from env"}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      // This must come before sethostname, or the real machine would be renamed. Exit code 77
      // tells the parent to skip.
      if (unshare(CLONE_NEWUTS) != 0) _exit(77);
      if (sethostname(c.os_name, strlen(c.os_name)) != 0) _exit(77);
      std::string got = local_display_name(nimbrel::testing::environment({{"HOSTNAME", c.env}})).str();
      (void)!::write(fds[1], got.data(), got.size());
      _exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[300];
    // The read ends only when every write end is closed, which is why the parent closes its own
    // first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private UTS namespace here";
    EXPECT_EQ(got, c.want) << "host name '" << c.os_name << "'";
  }
}

}  // namespace
}  // namespace nimbrel::agent::discovery
