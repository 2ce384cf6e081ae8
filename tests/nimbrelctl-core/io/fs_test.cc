/*
 * Runs StdFileSystem against real temporary directories, since its promises concern what the
 * kernel does: replacing files whole, refusing odd or oversized files, telling absent from
 * unreadable, and keeping new directories private. Most tests set up files, links or limits, make
 * one call, then check both the returned error and what is left on disk. Some change state of the
 * whole process, such as the current directory, a signal handler, a resource limit or the umask,
 * so they restore it before asserting or do the work in a forked child.
 */
#include "nimbrelctl-core/io/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "tests/support/testing.h"

namespace nimbrel::core::io {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::names_in;
using nimbrel::testing::TempDir;

const StdFileSystem real_files;

// Directory permissions do not stop root; such cases skip there.
bool running_as_root() { return geteuid() == 0; }

TEST(WriteAtomic, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "a" / "b" / "registries.yaml";
  ASSERT_TRUE(real_files.write_atomic(target, "one"));
  // The second write replaces an existing file, where the first had to create both folders.
  ASSERT_TRUE(real_files.write_atomic(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"registries.yaml"});
}

TEST(WriteAtomic, BareRelativeNameUsesTheCurrentDirectory) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto written = real_files.write_atomic("plain.txt", "x");
  // Restored before the first assertion, because a failed ASSERT returns from the test and would
  // leave the whole process in this directory.
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().joined();
  EXPECT_EQ(read_file(dir.path() / "plain.txt"), "x");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain.txt"});
}

TEST(WriteAtomic, PathWithoutParentIsRefused) {
  // Neither path names a file within a folder. A bare name such as plain.txt has no written parent
  // either, but there the current directory is meant.
  for (const char* p : {"", "/"}) {
    auto r = real_files.write_atomic(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "path has no parent directory");
  }
}

// A write cut short (here by the file-size limit, as a full disk would) must
// leave the previous contents whole, and take its temporary sibling with it.
TEST(WriteAtomic, WriteCutShortLeavesTheOldFileWhole) {
  TempDir dir;
  fs::path target = dir.write("state.yaml", "old contents\n");
  // At 1 MiB this is 256 times the limit of 4096 bytes set below, so the write is sure to fail
  // partway.
  std::string big(1 << 20, 'x');

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so an ordinary user can raise the soft
  // limit again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = real_files.write_atomic(target, big);
  // Limit and handler are put back before any assertion can return early, or later tests would
  // inherit them.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  // The prefix stops after the process id and its dot, because the counter that follows depends on
  // earlier writes in this process.
  const std::string temporary = (dir.path() / fmt::format(".state.yaml.tmp{}.", ::getpid())).string();
  EXPECT_TRUE(r.error().message().starts_with("could not write " + temporary)) << r.error().message();
  EXPECT_EQ(r.error().cause()->os_code(), EFBIG);
  EXPECT_EQ(read_file(target), "old contents\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.yaml"});

  // A failed attempt must not stand in the way of the next one.
  ASSERT_TRUE(real_files.write_atomic(target, "new\n"));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.yaml"});
}

TEST(WriteAtomic, FailedRenameNamesTheTarget) {
  TempDir dir;
  // A regular file cannot be renamed over a directory, so the failure comes at the last step, once
  // the temporary has been written in full.
  fs::create_directories(dir.path() / "occupied" / "child");
  auto r = real_files.write_atomic(dir.path() / "occupied", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not place " + (dir.path() / "occupied").string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});  // no temporary left
}

TEST(ReadToString, ReadsTextAndRefusesInvalidUtf8) {
  TempDir dir;
  EXPECT_EQ(real_files.read_to_string(dir.write("ok", "h\xC3\xA9llo")).value(), "h\xC3\xA9llo");

  // The byte FF occurs nowhere in valid UTF-8. This failure and the missing file below carry the
  // same outer message, so a caller tells them apart by kind.
  auto bad = real_files.read_to_string(dir.write("bad", "a\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not read " + (dir.path() / "bad").string());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);

  auto missing = real_files.read_to_string(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read " + (dir.path() / "missing").string());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Files another party supplies: a link out of the root, a device, a FIFO or
// a long file is refused before a byte of it is read (a FIFO opened for
// reading would wait for a writer, /dev/zero would never end). The same
// holds with the root and the file's folder resolved once beforehand.
TEST(ReadContained, ReadsOnlyRegularFilesOfBoundedSizeInsideTheRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "clone";
  dir.write("clone/ok.yaml", "model: x\n");
  // These two files sit on either side of the 16-byte limit used below: exactly 16 is read, 17 is
  // refused.
  dir.write("clone/limit.yaml", std::string(16, 'a'));
  dir.write("clone/over.yaml", std::string(17, 'a'));
  dir.write("clone/latin1.yaml", "caf\xE9");
  dir.write("outside/good.yaml", "model: x\n");
  fs::create_symlink("ok.yaml", root / "inner.yaml");
  fs::create_symlink("/etc/passwd", root / "passwd.yaml");
  fs::create_symlink("/dev/zero", root / "zero.yaml");
  fs::create_symlink(dir.path() / "outside" / "good.yaml", root / "elsewhere.yaml");
  // Here the link is a folder on the way to the file, so a check of the last path component alone
  // would miss it.
  fs::create_symlink(dir.path() / "outside", root / "door");
  // The path steps out of the root and back in. Where it ends is what counts, so it is read.
  fs::create_symlink("../clone/ok.yaml", root / "round-trip.yaml");
  fs::create_directory(root / "dir.yaml");
  ASSERT_EQ(::mkfifo((root / "fifo.yaml").c_str(), 0600), 0);
  // Sparse: refused by its size, so nothing near 4 GiB is ever held.
  std::filesystem::resize_file(dir.write("clone/huge.yaml", ""), std::uintmax_t{4} << 30);
  // The root itself may be reached through a link: both sides have to be resolved before they are
  // compared.
  fs::create_symlink(root, dir.path() / "root-link");
  dir.write("other-clone/recipe.yaml", "model: x\n");
  fs::create_symlink("../other-clone/recipe.yaml", root / "sibling.yaml");
  // The link names itself and can never be resolved, which is reported as an I/O error and not as
  // missing.
  fs::create_symlink("loop.yaml", root / "loop.yaml");

  struct Case {
    fs::path root, file;
    std::string text;     // what is read, when it is
    std::string refusal;  // else the whole message
    ErrorKind kind = ErrorKind::InvalidInput;
  };
  auto at = [&](const char* name) { return root / name; };
  // Containment is judged before file type: zero.yaml is refused for leading outside, and only
  // with /dev as the root does the device check answer. Refusals quote the root as the caller gave
  // it and the place where the link really leads. When the root is missing, the message names the
  // root, not the file.
  const Case cases[] = {
      {root, at("ok.yaml"), "model: x\n", ""},
      {root, at("inner.yaml"), "model: x\n", ""},
      {root, at("round-trip.yaml"), "model: x\n", ""},
      {root, at("limit.yaml"), std::string(16, 'a'), ""},
      {dir.path() / "root-link", dir.path() / "root-link" / "ok.yaml", "model: x\n", ""},
      {root, at("passwd.yaml"), "", at("passwd.yaml").string() + " leads to /etc/passwd, outside " + root.string()},
      {root, at("elsewhere.yaml"), "",
       at("elsewhere.yaml").string() + " leads to " + (dir.path() / "outside/good.yaml").string() + ", outside " +
           root.string()},
      {root, root / "door" / "good.yaml", "",
       (root / "door/good.yaml").string() + " leads to " + (dir.path() / "outside/good.yaml").string() +
           ", outside " + root.string()},
      {root, at("zero.yaml"), "", at("zero.yaml").string() + " leads to /dev/zero, outside " + root.string()},
      {root, at("sibling.yaml"), "",
       at("sibling.yaml").string() + " leads to " + (dir.path() / "other-clone/recipe.yaml").string() +
           ", outside " + root.string()},
      {root, at("loop.yaml"), "", at("loop.yaml").string(), ErrorKind::Io},
      {"/dev", "/dev/zero", "", "/dev/zero is a device, not a regular file"},
      {root, at("fifo.yaml"), "", at("fifo.yaml").string() + " is a FIFO, not a regular file"},
      {root, at("dir.yaml"), "", at("dir.yaml").string() + " is a directory, not a regular file"},
      {root, at("over.yaml"), "", at("over.yaml").string() + " is larger than 16 bytes"},
      {root, at("huge.yaml"), "", at("huge.yaml").string() + " is larger than 16 bytes"},
      {root, at("latin1.yaml"), "", at("latin1.yaml").string()},
      {root, at("missing.yaml"), "", at("missing.yaml").string(), ErrorKind::NotFound},
      {dir.path() / "no-clone", dir.path() / "no-clone" / "ok.yaml", "", (dir.path() / "no-clone").string(),
       ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    // From here on this name hides the helper above and holds the outcome of resolving the root
    // and the file's folder.
    auto at = real_files.resolve_contained(c.root, c.file.parent_path());
    for (const bool resolved_once : {false, true}) {
      // Each case runs both ways, resolving during the read and resolving beforehand. If resolving
      // beforehand fails, its error stands in for the read's, so the two ways must agree on
      // message and kind.
      auto got = !resolved_once ? real_files.read_contained(c.root, c.file, 16)
                 : at            ? real_files.read_contained(*at, c.file, 16)
                                 : Result<std::string>(fail(at.error()));
      if (c.refusal.empty()) {
        ASSERT_TRUE(got) << c.file << ": " << got.error().joined();
        EXPECT_EQ(*got, c.text);
        continue;
      }
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().message(), c.refusal) << resolved_once;
      EXPECT_EQ(got.error().kind(), c.kind) << c.file << " " << resolved_once;
    }
  }
  // The limit is written the way people think of it.
  auto big = real_files.read_contained(root, at("huge.yaml"), std::size_t{1} << 20);
  // The limit of 1048576 bytes is printed as 1 MiB, whereas 16 stays in bytes.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), at("huge.yaml").string() + " is larger than 1 MiB");
}

// Files the agent keeps: nothing put in their place is read on and on or
// waited for, and a link is gone through only when asked.
TEST(ReadKept, ReadsOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  dir.write("ok.json", "[]");
  dir.write("limit.json", std::string(16, 'a'));
  dir.write("over.json", std::string(17, 'a'));
  dir.write("latin1.json", "caf\xE9");
  fs::create_symlink("ok.json", dir.path() / "link.json");
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");
  fs::create_symlink("missing.json", dir.path() / "dangling.json");
  fs::create_directory(dir.path() / "dir.json");
  // With no writer at the other end, a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::resize_file(dir.write("huge.json", ""), std::uintmax_t{4} << 30);

  struct Case {
    const char* name;
    Links links;
    std::string text;     // what is read, when it is
    std::string refusal;  // else the whole message
    ErrorKind kind = ErrorKind::InvalidInput;
  };
  const std::string link = "it is a symbolic link, not a regular file";
  // The link mode decides which refusal comes. Without following, zero.json and dangling.json are
  // both refused as links, whatever they point at. When followed, the first is a device and the
  // second is not found. Even link.json, whose target is fine, is refused unless following was
  // asked for.
  const Case cases[] = {
      {"ok.json", Links::NoFollow, "[]", ""},
      {"limit.json", Links::NoFollow, std::string(16, 'a'), ""},
      {"link.json", Links::Follow, "[]", ""},
      {"link.json", Links::NoFollow, "", link},
      {"zero.json", Links::NoFollow, "", link},
      {"zero.json", Links::Follow, "", "it is a device, not a regular file"},
      {"dangling.json", Links::NoFollow, "", link},
      {"dangling.json", Links::Follow, "", Error::from_errno(ENOENT).message(), ErrorKind::NotFound},
      {"fifo.json", Links::Follow, "", "it is a FIFO, not a regular file"},
      {"dir.json", Links::NoFollow, "", "it is a directory, not a regular file"},
      {"over.json", Links::NoFollow, "", "it is larger than 16 bytes"},
      {"huge.json", Links::Follow, "", "it is larger than 16 bytes"},
      {"latin1.json", Links::NoFollow, "", "stream did not contain valid UTF-8"},
      {"missing.json", Links::NoFollow, "", Error::from_errno(ENOENT).message(), ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.name, c.links == Links::Follow ? "following links" : "not following"));
    auto got = real_files.read_kept(dir.path() / c.name, 16, c.links);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().joined();
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got);
    // The whole chain is compared, which shows that these errors say "it" and carry no path.
    EXPECT_EQ(got.error().joined(), c.refusal);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

// Replaced owner-only either way; a link kept pointing where it did, or
// replaced itself with its destination left alone.
TEST(WriteKept, ALinkIsFollowedOnlyWhenAsked) {
  for (const Links links : {Links::Follow, Links::NoFollow}) {
    SCOPED_TRACE(links == Links::Follow ? "following links" : "not following");
    // A new directory for each mode, because the write changes either the link or its destination.
    TempDir dir;
    const fs::path dest = dir.write("elsewhere/theirs", "theirs");
    const fs::path kept = dir.path() / "kept.json";
    fs::create_symlink(dest, kept);
    ASSERT_TRUE(real_files.write_kept(kept, "ours", links));
    EXPECT_EQ(fs::is_symlink(kept), links == Links::Follow);
    EXPECT_EQ(read_file(kept), "ours");
    EXPECT_EQ(read_file(dest), links == Links::Follow ? "ours" : "theirs");
    struct stat st {};
    // stat goes through links, so when following this measures the destination's mode, and
    // otherwise that of the new file in the link's place.
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Exists, OnlyNotFoundMeansAbsent) {
  TempDir dir;
  fs::path file = dir.write("f", "");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(real_files.exists(file).value());
  EXPECT_TRUE(real_files.exists(dir.path()).value());
  EXPECT_FALSE(real_files.exists(dir.path() / "missing").value());
  // Links are followed, so one that points nowhere reads as absent although the link itself is
  // there.
  EXPECT_FALSE(real_files.exists(dir.path() / "dangling").value());
  // A path below a regular file cannot exist, so this too is a plain no and not an error.
  EXPECT_FALSE(real_files.exists(file / "below-a-file").value());

  // A symbolic-link loop is broken, not absent.
  fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  auto loop = real_files.exists(dir.path() / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().cause()->os_code(), ELOOP);

  // Placed after the checks that hold for any user, so that root still runs those.
  if (running_as_root()) GTEST_SKIP() << "root searches any directory";
  fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  dir.write("locked/secret", "");
  // Without search permission the kernel will not say whether the file is there, so the answer
  // must be an error.
  fs::permissions(locked, fs::perms::none);
  auto r = real_files.exists(locked / "secret");
  ASSERT_FALSE(r) << "an unsearchable directory must not read as absent";
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message(), "inspecting " + (locked / "secret").string());
}

TEST(ListFiles, KeepsExactExtensionInPathOrder) {
  TempDir dir;
  // Of these only a.yaml and b.yaml match. The comparison is case-sensitive, and .yaml counts as a
  // name without an extension because its only dot comes first.
  for (const char* n : {"b.yaml", "a.yaml", "c.yml", "d.YAML", ".yaml", "noext"}) dir.write(n, "");
  fs::create_directory(dir.path() / "sub.yaml");  // no type check: kept
  auto got = real_files.list_files(dir.path(), "yaml");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<fs::path>{dir.path() / "a.yaml", dir.path() / "b.yaml", dir.path() / "sub.yaml"}));
}

TEST(ListFiles, MissingOrNonDirectoryListsEmpty) {
  TempDir dir;
  // Both cases succeed with an empty list, so a caller cannot tell a missing folder from one
  // without matches.
  EXPECT_TRUE(real_files.list_files(dir.path() / "missing", "yaml").value().empty());
  EXPECT_TRUE(real_files.list_files(dir.write("file", ""), "yaml").value().empty());
}

TEST(RemoveFile, MissingIsSuccessDirectoryIsNot) {
  TempDir dir;
  fs::path f = dir.write("f", "x");
  EXPECT_TRUE(real_files.remove_file(f));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(real_files.remove_file(f));
  // The directory is empty, so std::filesystem::remove would delete it; remove_file must refuse
  // all the same.
  fs::create_directory(dir.path() / "d");
  auto r = real_files.remove_file(dir.path() / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not remove " + (dir.path() / "d").string());
}

TEST(CreateDirAll, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  fs::path d = dir.path() / "x" / "y";
  EXPECT_TRUE(real_files.create_dir_all(d));
  EXPECT_TRUE(real_files.create_dir_all(d));
  EXPECT_TRUE(fs::is_directory(d));
  // The parent is a regular file, so nothing can be made below it. The message names the full path
  // asked for.
  auto r = real_files.create_dir_all(dir.write("file", "") / "z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not create " + (dir.path() / "file" / "z").string());
}

// Run in a child: the umask is the whole process's. Directories that were
// there keep their mode; each one made is the user's alone.
TEST(CreateDirAll, EveryDirectoryItMakesIsPrivateWhateverTheUmask) {
  TempDir dir;
  const fs::path kept = dir.path() / "kept";
  fs::create_directory(kept);
  // Set explicitly, since the mode of a newly made directory depends on the umask the tests run
  // under.
  ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
  // The first mask takes nothing away. The second strips the owner's write bit: 0700 less 0277 is
  // 0500, and an ordinary user could not make the next level inside such a directory unless the
  // mode is corrected on the way down.
  for (mode_t mask : {mode_t{0000}, mode_t{0277}}) {
    const fs::path deep = kept / fmt::format("m{:03o}", mask) / "b" / "c";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(mask);
      // Leaves without running destructors, so the child does not clean up the parent's temporary
      // directory. Its exit status carries the result back.
      _exit(real_files.create_dir_all(deep) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // These are the three levels made by the call: the one named after the mask, then b, then c.
    for (const fs::path& made : {deep.parent_path().parent_path(), deep.parent_path(), deep}) {
      struct stat st;
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made << fmt::format(" umask {:03o}", mask);
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(StdFileSystem, FreeBytesMeasuresTheNearestExistingAncestor) {
  TempDir dir;
  StdFileSystem real_files;
  // None of the three folders exists, so the figure has to come from the temporary directory above
  // them.
  EXPECT_TRUE(real_files.free_bytes(dir.path() / "a" / "b" / "c").has_value());
  // /proc reports no free blocks; a walk that went past it to / would not.
  EXPECT_EQ(real_files.free_bytes("/proc/nimbrel-missing/a/b"), std::optional<std::uint64_t>(0));
  // A path that cannot be inspected is not treated as missing.
  fs::create_symlink("loop", dir.path() / "loop");
  // Climbing past the loop would reach the temporary directory and give its figure, so an empty
  // answer shows that the walk stopped.
  EXPECT_EQ(real_files.free_bytes(dir.path() / "loop" / "x"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::core::io
