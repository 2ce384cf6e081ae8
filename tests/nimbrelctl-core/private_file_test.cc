/*
 * Checks how files holding keys and tokens are written and verified. private_file::write must
 * leave a file of mode 0600 whatever the old file's mode or the process mask was, and
 * private_file::verify refuses a file that carries group or other bits. Each test works in its own
 * temporary directory and looks at content, mode and, where a temporary could be left behind, the
 * directory listing.
 */
#include "nimbrelctl-core/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::names_in;
using nimbrel::testing::TempDir;

// The mask 07777 keeps the setuid, setgid and sticky bits, so a leftover 04000 would show. stat
// follows links, so for a link this is the mode of its destination.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SecretFile, NewFileIsOwnerOnlyAndNoTemporaryRemains) {
  TempDir dir;
  ::umask(0);  // the mode must not depend on the caller's mask
  auto w = private_file::write(dir.path() / "agent.key", "k1");
  ::umask(022);
  ASSERT_TRUE(w) << w.error().joined();
  EXPECT_EQ(read_file(dir.path() / "agent.key"), "k1");
  EXPECT_EQ(mode_of(dir.path() / "agent.key"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.key"});
  EXPECT_TRUE(private_file::verify(dir.path() / "agent.key"));
}

// A replaced file's mode is never carried over: an old world-readable or
// setuid file must not hand its bits to the new secret.
TEST(SecretFile, ReplacingAnyModeEndsOwnerOnly) {
  // 0400 has no write bit, so an ordinary owner could not open that file for writing. Replacing it
  // still has to work, since a rename needs write permission on the directory, not on the file.
  for (unsigned old_mode : {0644u, 0640u, 04755u, 0400u}) {
    TempDir dir;
    fs::path p = dir.write("peers.json", "old");
    ASSERT_EQ(::chmod(p.c_str(), old_mode), 0);
    auto w = private_file::write(p, "new");
    ASSERT_TRUE(w) << w.error().joined();
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0600u) << std::oct << old_mode;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"peers.json"});
  }
}

// A rename onto the link's own path would put a regular file in its place and leave the
// destination with the old secret.
TEST(SecretFile, WritingThroughALinkReplacesItsDestination) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::path dest = dir.write("real/browser.token", "old");
  fs::path link = dir.path() / "browser.token";
  fs::create_symlink(dest, link);
  ASSERT_TRUE(private_file::write(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(mode_of(dest), 0600u);
}

TEST(SecretFile, FailedReplaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  fs::create_directories(dir.path() / "agent.key" / "inside");  // a directory cannot be replaced
  auto w = private_file::write(dir.path() / "agent.key", "k");
  ASSERT_FALSE(w);
  // The message shows that the failure comes at the replacing step, after the new content was
  // prepared, so the listing below proves the temporary was removed.
  EXPECT_EQ(w.error().message(), "replacing " + (dir.path() / "agent.key").string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.key"});

  auto missing_dir = private_file::write(dir.path() / "no-such-dir" / "agent.key", "k");
  ASSERT_FALSE(missing_dir);
  // The temporary is made beside the destination, under a hidden name. Only its beginning is
  // compared; what follows ".tmp" is left open.
  EXPECT_TRUE(missing_dir.error().message().starts_with("creating " + (dir.path() / "no-such-dir").string() +
                                                        "/.agent.key.tmp"))
      << missing_dir.error().message();
}

TEST(SecretFile, UninspectablePathIsAnErrorNotANewFile) {
  TempDir dir;
  // A link to itself makes path lookup fail with a loop error, which is not the same as "no such
  // file" and must not be taken for a first write.
  fs::create_symlink("loop", dir.path() / "loop");
  fs::path through = dir.path() / "loop" / "agent.key";
  auto w = private_file::write(through, "k");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "inspecting " + through.string());
}

TEST(SecretFile, VerifyRefusesGroupOrOtherBits) {
  TempDir dir;
  fs::path p = dir.write("browser.token", "t");
  for (unsigned mode : {0600u, 0400u}) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_TRUE(private_file::verify(p)) << std::oct << mode;
  }
  // 0604 opens the file to others only and 0660 to the group only, so either one is enough for a
  // refusal. The mode is shown in octal without a leading zero.
  for (auto [mode, shown] : {std::pair{0604u, "604"}, {0660u, "660"}, {0644u, "644"}}) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    auto v = private_file::verify(p);
    ASSERT_FALSE(v) << shown;
    EXPECT_EQ(v.error().message(),
              p.string() + " is readable by other accounts (mode " + shown +
                  "). Another user on this machine may already have it; rotate it with "
                  "`nimbrelctl agent token --rotate`.");
    // The refusal rests on the mode alone, so there is no underlying system error to attach.
    EXPECT_EQ(v.error().cause(), nullptr);
  }
  auto missing = private_file::verify(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "inspecting " + (dir.path() / "missing").string());
}

}  // namespace
}  // namespace nimbrel::core
