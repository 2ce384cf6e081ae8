// The durable replace under the two threats it exists for: writers that
// overlap, and a writer killed in the middle.
#include "nimbrelctl-core/io/atomic_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fs.h"
#include "tests/support/testing.h"

namespace nimbrel::core::io {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::testing::read_file;
using nimbrel::testing::names_in;
using nimbrel::testing::TempDir;

const StdFileSystem files;

// Texts large enough that writing one takes many system calls, each
// recognisable whole.
std::string text_of(char c, std::size_t kib) { return std::string(kib << 10, c); }

// With one temporary name per target, a second writer truncates the first
// one's file under it, or renames it away first.
TEST(ReplaceFile, OverlappingWritersNeverShareATemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "peers.json";
  const std::vector<std::string> texts = {text_of('a', 64), text_of('b', 96), text_of('c', 128), text_of('d', 32)};
  std::vector<std::thread> writers;
  std::vector<int> failures(texts.size(), 0);
  for (std::size_t w = 0; w < texts.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i)
        if (!files.write_atomic(target, texts[w])) ++failures[w];
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<int>(texts.size(), 0));
  const std::string final_text = read_file(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end()) << "a mixed file of "
                                                                              << final_text.size() << " bytes";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"peers.json"});
}

// A writer killed at a random moment, hundreds of times over, leaves the
// file either as it was or as the writer meant it, whole.
TEST(ReplaceFile, AWriterKilledAtAnyMomentLeavesTheOldTextOrTheNew) {
  TempDir dir;
  const fs::path target = dir.path() / "agent.state";
  const std::string old_text = text_of('o', 200), new_text = text_of('n', 300);
  ASSERT_TRUE(files.write_atomic(target, old_text));

  std::mt19937 random(20240611);
  const auto stop_at = std::chrono::steady_clock::now() + 20s;
  int kills = 0;
  for (int round = 0; round < 300 && std::chrono::steady_clock::now() < stop_at; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Alternates the two texts until killed; the bound only guards a
      // parent that never comes.
      for (int i = 0; i < 100000; ++i) (void)files.write_atomic(target, i % 2 ? old_text : new_text);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    kills += WIFSIGNALED(status) ? 1 : 0;

    const std::string now = read_file(target);
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
  }
  EXPECT_GT(kills, 0);
  // What a killed writer leaves is only ever a temporary of its own.
  for (const auto& name : names_in(dir.path())) {
    if (name == "agent.state") continue;
    EXPECT_TRUE(name.starts_with(".agent.state.tmp")) << name;
  }
}

TEST(ReplaceFile, TheTemporaryNameCarriesTheProcessAndACounter) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken");  // a directory cannot be renamed over
  auto first = replace_file(dir.path() / "taken", "x", ReplaceOptions{});
  auto second = replace_file(dir.path() / "taken", "x", ReplaceOptions{});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().step, ReplaceStep::Rename);
  const std::string prefix = ".taken.tmp" + std::to_string(::getpid()) + ".";
  const std::string a = first.error().temporary.filename(), b = second.error().temporary.filename();
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  EXPECT_LT(std::stoull(a.substr(prefix.size())), std::stoull(b.substr(prefix.size())));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(TemporaryWriter, ReadsThePidOnlyFromTheNamesReplaceFileMakes) {
  struct Case {
    std::string_view name;
    std::optional<pid_t> writer;
  };
  const Case cases[] = {
      {".peers.json.tmp4242.0", 4242},
      {".browser.token.tmp17.305", 17},
      {".a.tmp.tmp9.1", 9},  // a target whose own name holds ".tmp"
      {"peers.json.tmp4242.0", std::nullopt},
      {".peers.json.tmp4242", std::nullopt},
      {".peers.json.tmp.0", std::nullopt},
      {".peers.json.tmp42x.0", std::nullopt},
      {".peers.json.tmp42.", std::nullopt},
      {".peers.json.tmp0.3", std::nullopt},
      {".tmp42.0", std::nullopt},
      {".peers.json", std::nullopt},
      {".peers.json.tmp99999999999999999999.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_writer(c.name), c.writer) << c.name;
}

// A writer killed between creating and renaming leaves its temporary file;
// the sweep removes those of writers that are gone, and nothing else.
TEST(RemoveAbandonedTemporaries, RemovesOnlyTheFilesOfWritersThatAreGone) {
  TempDir dir;
  for (const char* name : {".peers.json.tmp100.0", ".browser.token.tmp100.7", ".peers.json.tmp200.1", "peers.json",
                           ".peers.json.lock", "notes.tmp100.0"})
    dir.write(name, "x");
  fs::create_directory(dir.path() / ".old.tmp100.2");  // not a file: left alone
  fs::create_directory(dir.path() / "below");
  dir.write("below/.peers.json.tmp100.3", "x");  // only the directory itself is swept
  const std::string own = fmt::format(".agent.key.tmp{}.0", ::getpid());
  dir.write(own, "x");

  auto removed = remove_abandoned_temporaries(dir.path(), [](pid_t pid) { return pid == 200; });
  ASSERT_TRUE(removed) << removed.error().joined();
  std::vector<std::string> gone;
  for (const auto& p : *removed) gone.push_back(p.filename());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{".browser.token.tmp100.7", ".peers.json.tmp100.0"}));
  auto left = names_in(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{own, ".old.tmp100.2", ".peers.json.lock", ".peers.json.tmp200.1", "below",
                                            "notes.tmp100.0", "peers.json"}));
  EXPECT_TRUE(fs::exists(dir.path() / "below" / ".peers.json.tmp100.3"));

  EXPECT_FALSE(remove_abandoned_temporaries(dir.path() / "missing"));
}

// The real question asked of the system: a writer killed before its rename
// leaves a file that the sweep then removes, while a live process's stays.
TEST(RemoveAbandonedTemporaries, AKilledWritersFileGoesAndALiveOnesStays) {
  TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string name = fmt::format(".peers.json.tmp{}.0", ::getpid());
    FILE* f = std::fopen((dir.path() / name).c_str(), "w");
    std::_Exit(f ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const std::string live = ".peers.json.tmp1.0";  // init always runs
  dir.write(live, "x");
  auto removed = remove_abandoned_temporaries(dir.path());
  ASSERT_TRUE(removed) << removed.error().joined();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->front().filename(), fmt::format(".peers.json.tmp{}.0", child));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{live});
}

}  // namespace
}  // namespace nimbrel::core::io
