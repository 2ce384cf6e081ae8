#include "nimbrelctl-agent/secret_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/token.h"
#include "tests/fakes/files.h"
#include "tests/nimbrelctl-agent/processes.h"
#include "tests/support/testing.h"

namespace nimbrel::agent {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::names_in;
using nimbrel::testing::read_file;
using nimbrel::testing::real_files;
using nimbrel::testing::StartedTogether;
using nimbrel::testing::TempDir;

// Processes that find no secret yet and all create one at the same moment
// must end up agreeing: a second node id or a browser token that the agent
// does not hold would be a machine that nobody can reach. Each round starts
// several creators at once in an empty folder; every one must report the
// secret that is on disk at the end.
TEST(FirstCreation, ConcurrentCreatorsEndWithOneSecret) {
  struct Creator {
    const char* name;
    const char* file;
    std::function<Result<std::string>(const fs::path&)> create;
  };
  const Creator creators[] = {
      {"node identity", "agent.key",
       [](const fs::path& dir) -> Result<std::string> {
         auto id = identity::Identity::load_or_create(real_files(), dir);
         if (!id) return fail(std::move(id.error()));
         return id->node_id().to_string();
       }},
      {"browser token", "browser.token", [](const fs::path& dir) { return token::load_or_create(real_files(), dir); }},
  };
  constexpr int kRounds = 15;
  constexpr int kProcesses = 4;
  for (const Creator& creator : creators) {
    SCOPED_TRACE(creator.name);
    for (int round = 0; round < kRounds; ++round) {
      TempDir tmp;
      fs::path dir = tmp.path() / "state";
      {
        StartedTogether group;
        for (int i = 0; i < kProcesses; ++i) {
          fs::path report = tmp.path() / fmt::format("report{}", i);
          group.spawn([&creator, dir, report] {
            auto secret = creator.create(dir);
            if (!secret) return 1;
            std::ofstream(report) << *secret;
            return 0;
          });
        }
        for (int status : group.wait_all(std::chrono::seconds(60))) ASSERT_EQ(status, 0);
      }
      auto on_disk = creator.create(dir);
      ASSERT_TRUE(on_disk) << on_disk.error().joined();
      std::set<std::string> reported;
      for (int i = 0; i < kProcesses; ++i) reported.insert(read_file(tmp.path() / fmt::format("report{}", i)));
      EXPECT_EQ(reported, std::set<std::string>{*on_disk}) << "round " << round;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{creator.file}) << "no staging file is left";
    }
  }
}

TEST(FirstCreation, AFileAlreadyThereIsKept) {
  TempDir tmp;
  fs::path path = tmp.write("agent.key", "theirs");
  auto placed = real_files().create_secret(path, "ours");
  ASSERT_TRUE(placed) << placed.error().joined();
  EXPECT_FALSE(*placed);
  EXPECT_EQ(read_file(path), "theirs");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.key"});
}

// A secret that is there but cannot be read (a failing disk) is never taken
// for a missing one: a new key would make this machine a stranger to every
// peer, and a new token would lock out every browser. The error names the
// file, and the file stays as it was.
TEST(SecretRead, AFileThatCannotBeReadIsReportedAndKept) {
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    const char* reading;
    std::function<Status(const core::io::FileSystem&, const fs::path&)> load;
  };
  const Case cases[] = {
      {"node identity", "agent.key", std::string(32, 'k'), "reading key",
       [](const core::io::FileSystem& files, const fs::path& dir) -> Status {
         auto id = identity::Identity::load_or_create(files, dir);
         if (!id) return fail(std::move(id.error()));
         return {};
       }},
      {"browser token", "browser.token", std::string(64, 'a'), "reading",
       [](const core::io::FileSystem& files, const fs::path& dir) -> Status {
         auto got = token::load_or_create(files, dir);
         if (!got) return fail(std::move(got.error()));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path path = tmp.write(c.file, c.bytes);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    nimbrel::testing::FakeFiles files;
    files.unreadable[path] = EIO;

    Status loaded = c.load(files, tmp.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().joined(), fmt::format("{} {}: {}", c.reading, path.string(), Error::from_errno(EIO).joined()));
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{c.file});
  }
}

}  // namespace
}  // namespace nimbrel::agent
