#include "nimbrelctl-core/registry_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "tests/support/testing.h"

namespace nimbrel::core {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::names_in;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;

const io::StdFileSystem cache_files;

TEST(RegistryCacheLock, OneHolderAtATimeAndFreeOnceDropped) {
  TempDir dir;
  const fs::path root = dir.path() / "cache/nimbrelctl/registries";
  auto first = try_lock_registry_cache(cache_files, root);  // makes the missing root
  ASSERT_TRUE(first && *first) << (first ? "not granted" : first.error().joined());
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = try_lock_registry_cache(cache_files, root);
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_FALSE(*second) << "granted while held";
  EXPECT_EQ(registry_cache_busy(root).message(),
            "another `nimbrelctl registry add`, `update` or `remove` is working in the registry cache at " +
                root.string() + "; wait for it to end, then run this again");

  first->reset();
  auto third = try_lock_registry_cache(cache_files, root);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(RegistryCacheStaging, NamesTheOwnerOfEveryStagingDirectoryAndNoOtherName) {
  EXPECT_EQ(staging_clone_path("/c/lab", 42), fs::path("/c/.lab.adding-42"));
  EXPECT_EQ(staging_owner(".lab.adding-42"), 42);
  EXPECT_EQ(staging_owner(".my.adding-lab.adding-7"), 7);
  for (const char* other : {"lab", ".lab.adding-", ".lab.adding-4x", "lab.adding-42", ".adding-42", ".lab.adding--1",
                            ".lab.adding-0", ".lab.adding-99999999999999999999", ".lock"})
    EXPECT_FALSE(staging_owner(other)) << other;
}

// Only a directory whose process is gone goes; a clone, a live add's
// directory and a link named like debris stay, and so does what the link
// leads to.
TEST(RegistryCacheStaging, RemovesWhatDeadAddsLeftAndNothingElse) {
  TempDir dir;
  const fs::path root = dir.path() / "registries";
  dir.write("registries/lab/recipes/a.yaml", "x");
  dir.write("registries/.lab.adding-100/.git/HEAD", "x");
  dir.write("registries/.old.adding-101/recipes/b.yaml", "x");
  dir.write("registries/.lab.adding-200/.git/HEAD", "x");
  dir.write("elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / ".link.adding-100");
  const auto alive = [](pid_t pid) { return pid == 200; };

  const auto removed = remove_abandoned_staging(root, alive);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".lab.adding-200", ".link.adding-100", "lab"}));
  EXPECT_EQ(read_file(dir.path() / "elsewhere/keep.txt"), "keep");
  EXPECT_TRUE(remove_abandoned_staging(dir.path() / "missing", alive).empty());
}

// What a git killed mid-fetch or mid-reset leaves: its lock files, at any
// depth of the repository. Nothing outside the repository is touched, even
// through a link.
TEST(RegistryCacheGitLocks, RemovesEveryLockFileInTheRepositoryAndNothingElse) {
  TempDir dir;
  const fs::path clone = dir.path() / "lab";
  for (const char* left : {".git/shallow.lock", ".git/index.lock", ".git/refs/heads/main.lock", ".git/HEAD"})
    dir.write((fs::path("lab") / left).string(), "x");
  dir.write("lab/recipes/tiny.lock", "a recipe file of that name is no git lock");
  dir.write("outside/refs/x.lock", "keep");
  dir.write("outside/file.lock", "keep");
  fs::create_directory_symlink(dir.path() / "outside/refs", clone / ".git/refs/linked");
  fs::create_symlink(dir.path() / "outside/file.lock", clone / ".git/config.lock");

  auto removed = remove_stale_git_locks(cache_files, clone);
  ASSERT_TRUE(removed) << removed.error().joined();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<fs::path>{clone / ".git/index.lock", clone / ".git/refs/heads/main.lock",
                                             clone / ".git/shallow.lock"}));
  EXPECT_TRUE(fs::exists(clone / ".git/HEAD"));
  EXPECT_TRUE(fs::exists(clone / "recipes/tiny.lock"));
  EXPECT_EQ(read_file(dir.path() / "outside/refs/x.lock"), "keep");
  EXPECT_EQ(read_file(dir.path() / "outside/file.lock"), "keep");

  // A clone that is gone, or whose .git is a link, has none to remove.
  EXPECT_TRUE(remove_stale_git_locks(cache_files, dir.path() / "gone")->empty());
  fs::create_directories(dir.path() / "linked");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "linked/.git");
  EXPECT_TRUE(remove_stale_git_locks(cache_files, dir.path() / "linked")->empty());
  EXPECT_EQ(read_file(dir.path() / "outside/file.lock"), "keep");
}

// A git the user runs in the clone, or a gc that one left running: while
// one may be at work, no lock file goes. What git takes for a running gc
// decides, as it decides whether to start another.
TEST(RegistryCacheGitLocks, NoneIsRemovedWhileAGitMayBeAtWork) {
  TempDir dir;
  const fs::path clone = dir.path() / "lab", lock = clone / ".git/index.lock", gc_pid = clone / ".git/gc.pid";
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const pid_t self = ::getpid();
  const pid_t dead = nimbrel::testing::ended_process();
  const std::string at_work = "git is still at work in " + clone.string() + ": ";
  const std::string left = ". Wait for it to end, then run this again; its lock files are left in place";

  struct Case {
    std::string gc_pid;
    std::chrono::hours age;
    std::string refusal;  // empty: the lock is stale and goes
  };
  const Case cases[] = {
      {fmt::format("{} {}", self, host), std::chrono::hours(0),
       at_work + fmt::format("`git gc` runs as process {}, says {}", self, gc_pid.string()) + left},
      {fmt::format("{} elsewhere.example\n", dead), std::chrono::hours(11),
       at_work + fmt::format("`git gc` runs as process {} on elsewhere.example, says {}", dead, gc_pid.string()) + left},
      {fmt::format("{} {}", dead, host), std::chrono::hours(0), ""},
      {fmt::format("{} {}", self, host), std::chrono::hours(13), ""},
      {"not a pid line", std::chrono::hours(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gc_pid);
    dir.write("lab/.git/index.lock", "");
    dir.write("lab/.git/gc.pid", c.gc_pid);
    fs::last_write_time(gc_pid, fs::file_time_type::clock::now() - c.age);
    auto removed = remove_stale_git_locks(cache_files, clone);
    if (c.refusal.empty()) {
      ASSERT_TRUE(removed) << removed.error().joined();
      EXPECT_EQ(*removed, std::vector<fs::path>{lock});
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(), c.refusal);
      EXPECT_TRUE(fs::exists(lock));
    }
    EXPECT_TRUE(fs::exists(gc_pid));  // git's to remove
  }
  fs::remove(gc_pid);

  // A lock file that a process (this one) holds open stays, and so does
  // every other; once it is closed, both go.
  dir.write("lab/.git/index.lock", "");
  dir.write("lab/.git/refs/heads/main.lock", "");
  {
    io::Fd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto refused = remove_stale_git_locks(cache_files, clone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), at_work + fmt::format("process {} holds {}", self, lock.string()) + left);
    EXPECT_TRUE(fs::exists(clone / ".git/refs/heads/main.lock"));
  }
  auto removed = remove_stale_git_locks(cache_files, clone);
  ASSERT_TRUE(removed) << removed.error().joined();
  EXPECT_EQ(removed->size(), 2u);
}

TEST(RegistryCacheUnfinished, TheMarkerLastsFromTheStartOfAnUpdateToItsEnd) {
  TempDir dir;
  const fs::path clone = dir.path() / "lab";
  fs::create_directories(clone / ".git");
  EXPECT_FALSE(update_unfinished(cache_files, clone));
  ASSERT_TRUE(mark_update_started(cache_files, clone));
  EXPECT_TRUE(update_unfinished(cache_files, clone));
  ASSERT_TRUE(mark_update_finished(cache_files, clone));
  EXPECT_FALSE(update_unfinished(cache_files, clone));

  // Without a repository nothing is written, and the update fails in git.
  ASSERT_TRUE(mark_update_started(cache_files, dir.path() / "gone"));
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
  EXPECT_FALSE(update_unfinished(cache_files, dir.path() / "gone"));
}

}  // namespace
}  // namespace nimbrel::core
