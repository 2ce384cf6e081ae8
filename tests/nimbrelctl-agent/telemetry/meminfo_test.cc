/*
 * Checks how the kernel's memory listing becomes a total and a used count in bytes. `field` finds
 * one count in the text, `read` combines two of them as total minus available, and `available`
 * asks only if the file is there. What cannot be read comes back as nullopt, not as an error, and
 * the text comes through whichever file system is passed in.
 */
#include "nimbrelctl-agent/telemetry/meminfo.h"

#include <gtest/gtest.h>

#include "tests/fakes/files.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::telemetry::meminfo {
namespace {

using testing::FakeFiles;
using testing::TempDir;

const core::io::StdFileSystem kFiles;

TEST(Meminfo, ReadsTotalAndUsedFromAFixture) {
  // The first line that starts with the key decides: in the second row `MemAvailable:4096` is
  // taken and fails, and the good line after it is not tried. Without a total there is no used
  // either, as in the `16x` row. One byte that is not valid text empties the whole result.
  struct Case {
    const char* what;
    std::string text;
    MemInfo info;
  } cases[] = {
      {"total and available", "MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n",
       {16777216u, 12582912u}},
      {"a tab and carriage returns read; a count glued to its key does not", "MemTotal:\t16384 kB\r\nMemAvailable:4096 kB\r\n"
                                                            "MemAvailable: 4096 kB",
       {16777216u, std::nullopt}},
      {"more available than total saturates at 0", "MemTotal: 1024 kB\nMemAvailable: 2048 kB\n", {1048576u, 0u}},
      {"no MemAvailable line: a total, no used", "MemTotal: 16384 kB\nMemFree: 4096 kB\n", {16777216u, std::nullopt}},
      {"a malformed count decides; later lines are not tried", "MemTotal: 16x kB\nMemTotal: 16384 kB\n"
                                                               "MemAvailable: 1 kB\n",
       {}},
      {"an explicit plus sign reads", "MemTotal: +8 kB\nMemAvailable: 0 kB\n", {8192u, 8192u}},
      {"not text", "MemTotal: 16384 kB\nMemAvailable: 4096 kB\n\xff\n", {}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(kFiles, tmp.write("meminfo", c.text)), c.info);
  }
  EXPECT_EQ(read(kFiles, tmp.path() / "missing"), MemInfo{});
}

TEST(Meminfo, FieldTakesTheSecondWordOfTheFirstMatchingLine) {
  // The limit is 18014398509481983 * 1024 = 18446744073709550592; one kB more would be 2^64, which
  // does not fit in 64 bits. A second plus sign, a minus or a sign without digits makes the count
  // absent.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal: 1 kB", 1024u},
      {"MemTotal:1 kB", std::nullopt},  // the count must be the second word
      {"MemTotal:", std::nullopt},
      {"MemTotal: -1 kB", std::nullopt},
      {"MemTotal: ++1 kB", std::nullopt},
      {"MemTotal: + kB", std::nullopt},
      {"MemTotal: 18014398509481983 kB", 18446744073709550592u},  // the largest that fits in bytes
      {"MemTotal: 18014398509481984 kB", std::nullopt},
      {"MemTotal: 18446744073709551616 kB", std::nullopt},  // beyond 64 bits
      {"MemTotal:x 7 kB\nMemTotal: 1 kB", 7168u},  // only the beginning is compared
      {" MemTotal: 1 kB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.text, "MemTotal:"), c.bytes) << c.text;
}

TEST(Meminfo, AvailableWhenTheFileIsThere) {
  TempDir tmp;
  // An empty file is enough; the contents are not looked at.
  EXPECT_TRUE(available(kFiles, tmp.write("meminfo", "")));
  EXPECT_FALSE(available(kFiles, tmp.path() / "missing"));
}

// The kernel's file is read through the files the agent was given, so a
// machine's memory can be made up without touching /proc.
TEST(Meminfo, ReadsTheKernelsFileThroughTheFilesGiven) {
  FakeFiles files;
  EXPECT_FALSE(available(files));
  EXPECT_EQ(read(files), MemInfo{});
  // `read` and `available` go to kPath when no path is given. Used is (131072 - 32768) * 1024 =
  // 100663296.
  files.texts[kPath] = "MemTotal: 131072 kB\nMemAvailable: 32768 kB\n";
  EXPECT_TRUE(available(files));
  EXPECT_EQ(read(files), (MemInfo{134217728u, 100663296u}));
}

}  // namespace
}  // namespace nimbrel::agent::telemetry::meminfo
