/*
 * Runs load_or_create, rotate and generate against the real file system, the file tests in a
 * temporary directory each, and checks the returned token together with what is left on disk.
 * Loading returns a well-formed token that is already there, makes one on first use, and refuses a
 * malformed or too open file without touching it; rotating is the way out of such a refusal. Small
 * helpers read back modes, inodes and directory contents, so a test can tell a replaced file from
 * a rewritten one and notice leftovers.
 */
#include "nimbrelctl-agent/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/testing.h"

namespace nimbrel::agent::token {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::real_files;
using nimbrel::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps setuid, setgid and sticky beside the permission bits,
  // so a comparison with 0600 rules those out too.
  return st.st_mode & 07777;
}

// Writing into an existing file keeps its inode, while renaming another file over it brings a
// different one; the rotation test relies on that.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Meant for generated tokens. A loaded one may hold other characters, as the case of 64 arbitrary
// bytes shows.
bool lowercase_hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before a test compares them.
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What an existing browser.token gives. A refused file is never changed; a
// file refused for its mode is cured by a rotation. The mode is checked by
// this code, not left to the kernel, so root sees the same refusals.
TEST(BrowserToken, ExistingFiles) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode = 0600;
    std::optional<std::string> token;  // nothing: refused with `message`
    std::string message = {};          // {path} stands for the file
  };
  const std::string malformed =
      "{path} does not contain a well-formed token; delete it and run `nimbrelctl agent token --rotate`";
  const std::string arbitrary = "Z!~#%&*()_+=-[]{}:;<>,.?/|^`@$QWERTYUIOPASDFGHJKLzxcvbnmqwertyui";
  // Guards the literal itself: one character more or less would turn this case into a second
  // malformed one.
  ASSERT_EQ(arbitrary.size(), 64u);
  const Case cases[] = {
      {"trailing line feed", kToken + "\n", 0600, kToken},
      {"blanks around", " \t" + kToken + " \r\n\n", 0600, kToken},
      {"64 arbitrary bytes", arbitrary, 0600, arbitrary},
      {"63 bytes", kToken.substr(1), 0600, std::nullopt, malformed},
      {"65 bytes", kToken + "0", 0600, std::nullopt, malformed},
      {"blank inside", kToken.substr(0, 32) + " " + kToken.substr(32), 0600, std::nullopt, malformed},
      {"empty", "", 0600, std::nullopt, malformed},
      {"mode 644", kToken, 0644, std::nullopt,
       "{path} is readable by other accounts (mode 644). Another user on this machine may already have it; rotate "
       "it with `nimbrelctl agent token --rotate`."},
      {"mode 604", kToken, 0604, std::nullopt, "{path} is readable by other accounts (mode 604). "},
      {"mode 620", kToken, 0620, std::nullopt, "{path} is readable by other accounts (mode 620). "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path file = tmp.write("browser.token", c.content);
    // Set explicitly, so that neither the umask nor the helper that wrote the file decides the
    // mode under test.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto got = load_or_create(real_files(), tmp.path());
    if (c.token) {
      ASSERT_TRUE(got) << got.error().joined();
      EXPECT_EQ(*got, *c.token);
      // Blanks around the token are trimmed from the returned value only; the file keeps them.
      EXPECT_EQ(read_file(file), c.content);
      continue;
    }
    ASSERT_FALSE(got);
    std::string expected = c.message;
    // The 6 is the length of "{path}". The result is compared as a prefix, because the cases for
    // modes 604 and 620 give just the first sentence.
    expected.replace(expected.find("{path}"), 6, file.string());
    EXPECT_TRUE(got.error().message().starts_with(expected)) << got.error().message();
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_EQ(mode_of(file), c.mode);

    // A rotation replaces any refused file with a good, owner-only one.
    auto rotated = rotate(tmp.path());
    ASSERT_TRUE(rotated) << rotated.error().joined();
    EXPECT_TRUE(lowercase_hex(*rotated));
    EXPECT_EQ(mode_of(file), 0600u);
    // Loading again shows that the value rotate returned is the one on disk, and that the new file
    // passes the mode check that may have refused the old one.
    auto after = load_or_create(real_files(), tmp.path());
    ASSERT_TRUE(after) << after.error().joined();
    EXPECT_EQ(*after, *rotated);
  }
}

TEST(BrowserToken, FirstUseCreatesTheDirectoryAndTheTokenStays) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "nimbrelctl";
  ::umask(0);
  // The umask is 0 during this call and masks nothing, so the 0600 checked below has to come from
  // the code that creates the file.
  auto first = load_or_create(real_files(), dir);
  ::umask(022);
  // Asserted after the umask is back at 022, since a failing ASSERT leaves the test at once and
  // later tests would run with umask 0.
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_TRUE(lowercase_hex(*first)) << *first;
  fs::path file = dir / "browser.token";
  EXPECT_EQ(read_file(file), *first) << "no line end";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"browser.token"});

  auto second = load_or_create(real_files(), dir);
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(*second, *first);
}

TEST(BrowserToken, RotationReplacesTheFileInOneRename) {
  TempDir tmp;
  fs::path file = tmp.write("browser.token", kToken);
  ::chmod(file.c_str(), 0600);
  ino_t before = inode_of(file);
  auto rotated = rotate(tmp.path());
  ASSERT_TRUE(rotated) << rotated.error().joined();
  EXPECT_NE(*rotated, kToken);
  EXPECT_TRUE(lowercase_hex(*rotated));
  EXPECT_EQ(read_file(file), *rotated);
  // A new file took the old one's name; nothing else was left behind.
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"browser.token"});

  // Rotating where there is no directory yet makes it.
  auto fresh = rotate(tmp.path() / "new" / "dir");
  ASSERT_TRUE(fresh) << fresh.error().joined();
  EXPECT_EQ(read_file(tmp.path() / "new" / "dir" / "browser.token"), *fresh);
}

// Only "not found" means there is no token; a file behind a loop of links
// is reported, and the link stays.
TEST(BrowserToken, FileThatCannotBeInspectedIsNotReplaced) {
  TempDir tmp;
  fs::path file = tmp.path() / "browser.token";
  // The link names itself, so following it fails with a loop error instead of "not found", the one
  // answer that would let a new token be created.
  fs::create_symlink("browser.token", file);
  auto got = load_or_create(real_files(), tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "inspecting " + file.string());
  EXPECT_EQ(fs::read_symlink(file), "browser.token");
}

TEST(BrowserToken, UnreadableFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  TempDir tmp;
  fs::path file = tmp.write("browser.token", kToken);
  // Mode 0200 gives group and others nothing, so the file passes the mode check and the failure
  // comes from reading it.
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  auto got = load_or_create(real_files(), tmp.path());
  ::chmod(file.c_str(), 0600);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading " + file.string());
}

TEST(BrowserToken, DirectoryThatCannotBeMadeIsReported) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating the directory below it
  // fails with ENOTDIR, even for root.
  tmp.write("file", "x");
  fs::path dir = tmp.path() / "file" / "nimbrelctl";
  auto got = load_or_create(real_files(), dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "creating " + dir.string());

  auto rotated = rotate(dir);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().os_code(), ENOTDIR) << "the bare system error";
}

TEST(BrowserToken, GeneratedTokensAreFreshLowercaseHex) {
  auto a = generate();
  auto b = generate();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(lowercase_hex(*a)) << *a;
  // A constant or cached value would pass the format check above but fail here.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace nimbrel::agent::token
