/*
 * Checks where the node's state directory is looked for and how it is made ready for writing.
 * config_dir() picks a path from environment variables alone; ensure_writable_dir() then creates
 * or examines a directory and, on failure, returns advice that the tests compare almost word for
 * word. Ownership cases need a second user, so as_nobody() runs the call in a child process that
 * has given up root. Without root those cases are skipped.
 */
#include "nimbrelctl-core/statedir.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::environment;

// Used as both user id and group id for the unprivileged account.
constexpr uid_t kNobody = 65534;

TEST(ConfigDir, TakesItsSourcesInOrder) {
  struct Case {
    const char* state;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // The sources differ in what is appended: NIMBRELCTL_CONFIG_DIR is used as it stands,
  // XDG_CONFIG_HOME gets `/nimbrelctl` and HOME gets `/.config/nimbrelctl`. A blank or unreadable
  // value falls through to the next source instead of failing.
  for (const auto& c : std::vector<Case>{
           {"/state", "/xdg", "/home/u", "/state"},
           {" /state", "/xdg", "/home/u", " /state"},  // used exactly as set
           {" \t", "/xdg", "/home/u", "/xdg/nimbrelctl"},  // blank: ignored
           {nullptr, "/xdg", "/home/u", "/xdg/nimbrelctl"},
           {nullptr, nullptr, "/home/u", "/home/u/.config/nimbrelctl"},
           {nullptr, "  ", "/home/u", "/home/u/.config/nimbrelctl"},
           {"/st\xff", "/xdg", "/home/u", "/xdg/nimbrelctl"},  // not text: ignored
       }) {
    // A null pointer becomes an absent value, which keeps an unset variable apart from one that is
    // set but blank.
    auto text = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    auto dir = config_dir(
        environment({{"NIMBRELCTL_CONFIG_DIR", text(c.state)}, {"XDG_CONFIG_HOME", text(c.xdg)}, {"HOME", text(c.home)}}));
    ASSERT_TRUE(dir) << dir.error().joined();
    EXPECT_EQ(dir->string(), c.want);
  }
}

TEST(ConfigDir, WithNoSourceExplainsBothLevels) {
  auto dir = config_dir(Environment());
  ASSERT_FALSE(dir);
  auto chain = dir.error().chain();
  // The chain runs from the outermost message inwards; at least one more cause must lie beneath
  // the two compared here.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "NIMBRELCTL_CONFIG_DIR is not set either, so there is nowhere to keep this node's identity");
  EXPECT_EQ(chain[1], "HOME is not set, so there is nowhere to keep this node's state");
}

bool dir_is_empty(const fs::path& dir) { return fs::is_empty(dir); }

TEST(EnsureWritableDir, CreatesAMissingDirectoryWithItsAncestors) {
  nimbrel::testing::TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b" / "state";
  ASSERT_TRUE(ensure_writable_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(dir_is_empty(dir));
}

// Whatever the umask, the state directory and the parents made for it are
// private from the start: a umask of 000 must not leave them writable by
// every account, and one that takes the owner's own bits must not make them
// unusable.
TEST(EnsureWritableDir, CreatesTheDirectoryItselfPrivateWhateverTheUmask) {
  // 0277 is the mask that takes the owner's write bit: a plain mkdir with mode 0700 would leave
  // 0500. 0000 covers the opposite risk, where nothing is removed from a mode that is too wide.
  for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0277}}) {
    nimbrel::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "base" / "state";
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early and affect later ones.
    const mode_t old = ::umask(mask);
    // With a trailing slash, parent_path() gives the directory itself and not its parent, so this
    // spelling checks that the last component is still handled properly.
    const Status made = ensure_writable_dir(dir.string() + "/");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().joined();
    for (const fs::path& made : {dir.parent_path(), dir}) {
      struct stat st;
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be
      // clear as well.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made << fmt::format(" umask {:03o}", mask);
    }
  }
}

TEST(EnsureWritableDir, AcceptsAWritableDirectoryAndLeavesNoProbe) {
  nimbrel::testing::TempDir tmp;
  tmp.write("state/agent.key", "k");
  ASSERT_TRUE(ensure_writable_dir(tmp.path() / "state"));
  EXPECT_FALSE(fs::exists(tmp.path() / "state" / ".nimbrelctl-write-probe"));
  EXPECT_TRUE(fs::exists(tmp.path() / "state" / "agent.key"));
}

TEST(EnsureWritableDir, RefusesAFile) {
  nimbrel::testing::TempDir tmp;
  fs::path file = tmp.write("state", "not a dir");
  auto s = ensure_writable_dir(file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), file.string() + " exists but is not a directory");
  // No system call failed here, so there is no underlying error to attach.
  EXPECT_EQ(s.error().cause(), nullptr);
}

// A path below a regular file cannot be created even by root, so this case needs no particular
// user.
TEST(EnsureWritableDir, CannotCreateUnderAFile) {
  nimbrel::testing::TempDir tmp;
  fs::path file = tmp.write("blocker", "x");
  fs::path dir = file / "state";
  auto s = ensure_writable_dir(dir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("creating {}. Its parent {} is not writable by this user.\n"
                        "Either make it writable, or keep this node's state somewhere else:\n"
                        "    nimbrelctl agent run --config-dir ~/.nimbrelctl\n"
                        "Do not use XDG_CONFIG_HOME for this: it moves agent.key too, so the node gets a new "
                        "identity and loses every peer it had paired.",
                        dir.string(), file.string()));
  ASSERT_NE(s.error().cause(), nullptr);  // the operating system's own words
}

TEST(EnsureWritableDir, OwnDirectoryWithoutTheWriteBitSaysHowToRestoreIt) {
  nimbrel::testing::TempDir tmp;
  fs::path dir = tmp.path() / "state";
  fs::create_directory(dir);
  // Mode 0555 lacks the owner's write bit. Root can usually write regardless of it, and this test
  // does not skip for root, so a trial write alone would not be enough to give the expected
  // refusal.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  auto s = ensure_writable_dir(dir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("{0} is yours but not writable (mode 0555).\nRestore it with:\n    chmod u+rwx {0}", dir.string()));
}

// `owner` and `uid` have the same type, so swapping them compiles but reverses the message. `uid`
// appears twice, as the current user and as the target of the suggested chown.
std::string owned_by_text(const fs::path& dir, uid_t owner, uid_t uid) {
  return fmt::format(
      "{0} is owned by uid {1} but this process is uid {2}.\n"
      "This usually means it was first created by a different user — `sudo nimbrelctl …`, or a service running as "
      "root.\n"
      "Either take it back:\n"
      "    sudo chown -R {2} {0}\n"
      "or keep this node's state somewhere else:\n"
      "    nimbrelctl agent run --config-dir ~/.nimbrelctl\n"
      "Do not use XDG_CONFIG_HOME for this: it moves agent.key too, so the node gets a new identity and loses every "
      "peer it had paired.",
      dir.string(), owner, uid);
}

TEST(EnsureWritableDir, DirectoryOfAnotherUserSaysWhoOwnsIt) {
  if (getuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  nimbrel::testing::TempDir tmp;
  fs::path dir = tmp.path() / "state";
  fs::create_directory(dir);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  auto s = ensure_writable_dir(dir);
  ASSERT_FALSE(s);
  // Root could write here, yet the call must refuse because the owner differs, and it must leave
  // nothing behind in the directory.
  EXPECT_EQ(s.error().message(), owned_by_text(dir, kNobody, 0));
  EXPECT_TRUE(dir_is_empty(dir));
}

// Runs `fn` in a child process that has become the unprivileged `nobody`
// user, and gives the text it returned; nothing when the switch is not
// possible here.
std::optional<std::string> as_nobody(const std::function<std::string()>& fn) {
  if (getuid() != 0) return std::nullopt;
  int p[2];
  if (pipe(p) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // The order matters: groups and group id go first, because a process that has given up its
    // root user id may no longer change them. Setting the real, effective and saved ids together
    // leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(3);
    std::string out = fn();
    ssize_t n = write(p[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  // While the parent holds a write end open, read() never reports the end of the data and the loop
  // below would hang.
  close(p[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid(), since a child with more output than the pipe can hold
  // would block in write() and never exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The separator sets each cause on its own line, so a test can look for the system's message apart
// from the advice above it.
std::string outcome_text(const Status& s) { return s ? "ok" : s.error().joined("\n--\n"); }

TEST(EnsureWritableDir, AsAnOrdinaryUser) {
  nimbrel::testing::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // let nobody look inside
  fs::path root_owned = tmp.path() / "root-owned";
  fs::create_directory(root_owned);
  ASSERT_EQ(chmod(root_owned.c_str(), 0755), 0);
  fs::path mine = tmp.path() / "mine";
  fs::create_directory(mine);
  if (getuid() == 0) {
    ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  }

  // This first call also finds out whether switching users works. Later calls use ASSERT_TRUE
  // because by then a missing result is a failure and not a limitation of the machine.
  auto owned = as_nobody([&] { return outcome_text(ensure_writable_dir(root_owned)); });
  if (!owned) GTEST_SKIP() << "cannot switch to the nobody user here (needs root)";
  EXPECT_EQ(*owned, owned_by_text(root_owned, 0, kNobody));

  fs::path under = root_owned / "state";
  auto creating = as_nobody([&] { return outcome_text(ensure_writable_dir(under)); });
  ASSERT_TRUE(creating);
  EXPECT_TRUE(creating->starts_with(fmt::format("creating {}. Its parent {} is not writable by this user.\n",
                                                under.string(), root_owned.string())))
      << *creating;
  // Error 13 is EACCES, passed on from the failed creation beneath the advice.
  EXPECT_NE(creating->find("\n--\nPermission denied (os error 13)"), std::string::npos) << *creating;

  auto own = as_nobody([&] { return outcome_text(ensure_writable_dir(mine)); });
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "ok");
  // The directory is empty again after a successful check, so an ordinary user's trial write
  // leaves no trace either.
  EXPECT_TRUE(dir_is_empty(mine));
}

}  // namespace
}  // namespace nimbrel::core
