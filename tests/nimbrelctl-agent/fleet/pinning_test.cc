#include "nimbrelctl-agent/fleet/pinning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::fleet::pinning {
namespace {

using fleet::testing::node;
using nimbrel::testing::TempDir;
using protocol::DisplayName;
using nimbrel::testing::real_files;

// The file's inode: an atomic rewrite always brings a new one.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(RecordPairing, ReplacesAnEarlierPinOfTheSameMachine) {
  TempDir dir;
  pins::PinStore store(real_files(), dir.path());
  ASSERT_TRUE(record_pairing(store, node(7), "aa", DisplayName("old"), 1, "10.0.0.1", true));
  ASSERT_TRUE(record_pairing(store, node(7), "bb", DisplayName("new"), 2, std::nullopt, false));
  auto pins = store.load();
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ(pins->at(node(7)), (pins::Pin{node(7), "bb", DisplayName("new"), 2, std::nullopt, false}));
}

TEST(RememberAddress, ChangesOnlyTheLastAddressOfAnExistingPin) {
  TempDir dir;
  pins::PinStore store(real_files(), dir.path());
  ASSERT_TRUE(remember_address(store, node(7), "10.0.0.7"));
  EXPECT_FALSE(std::filesystem::exists(store.path())) << "an unpinned machine wrote a pin";

  const pins::Pin pin{node(7), "aa", DisplayName("p"), 5, "10.0.0.7", true};
  ASSERT_TRUE(store.add(pin));
  const ino_t before = inode_of(store.path());
  ASSERT_TRUE(remember_address(store, node(7), "10.0.0.7"));
  EXPECT_EQ(inode_of(store.path()), before) << "the same address was written again";

  ASSERT_TRUE(remember_address(store, node(7), "fe80::7"));
  pins::Pin moved = pin;
  moved.last_address = "fe80::7";
  EXPECT_EQ(store.load()->at(node(7)), moved);

  dir.write("peers.json", "not json");
  EXPECT_FALSE(remember_address(store, node(7), "10.0.0.8"));
}

// Where a machine called from fills only a pin without an address: it never
// replaces one that a poll found, and an unpinned caller writes nothing.
TEST(RememberCallerAddress, FillsOnlyAPinWithoutAnAddress) {
  TempDir dir;
  pins::PinStore store(real_files(), dir.path());
  ASSERT_TRUE(remember_caller_address(store, node(7), "10.0.0.7"));
  EXPECT_FALSE(std::filesystem::exists(store.path())) << "an unpinned machine wrote a pin";

  const pins::Pin paired{node(7), "aa", DisplayName("p"), 5, std::nullopt, true};
  ASSERT_TRUE(store.add(paired));
  ASSERT_TRUE(remember_caller_address(store, node(7), "10.0.0.7"));
  pins::Pin found = paired;
  found.last_address = "10.0.0.7";
  EXPECT_EQ(store.load()->at(node(7)), found);

  const ino_t before = inode_of(store.path());
  ASSERT_TRUE(remember_caller_address(store, node(7), "10.0.0.8"));
  EXPECT_EQ(inode_of(store.path()), before) << "a known address was replaced";
  EXPECT_EQ(store.load()->at(node(7)), found);
}

// A `peer remove` or `peer revoke-control` made while the agent's poll keeps
// remembering a changing address is never undone.
TEST(RememberAddress, NeverUndoesAConcurrentRemoveOrGrantChange) {
  TempDir dir;
  pins::PinStore store(real_files(), dir.path());
  const pins::Pin fresh{node(7), "aa", DisplayName("p"), 5, "10.0.0.1", false};
  ASSERT_TRUE(store.add(fresh));

  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::atomic<int> remembered{0};
  std::thread poll([&] {
    for (int i = 0; i < 4 * kRounds && !done; ++i) {
      EXPECT_TRUE(remember_address(store, node(7), "10.0.0." + std::to_string(2 + i % 250)));
      ++remembered;
    }
  });

  // After each step, read back what it left: a poll that rewrote a stale
  // copy in between shows as a pin resurrected or a grant flipped back.
  int wrong = 0;
  std::optional<pins::Pin> last;
  for (int round = 0; round < kRounds; ++round) {
    for (int step = 0; step < 4; ++step) {
      bool present = true, controller = false;
      switch (step) {
        case 0: ASSERT_TRUE(store.add(fresh)); break;
        case 1: ASSERT_TRUE(store.set_controller(node(7), true)); controller = true; break;
        case 2: ASSERT_TRUE(store.set_controller(node(7), false)); break;
        case 3: ASSERT_TRUE(store.remove(node(7))); present = false; break;
      }
      // Lets a poll that read before this step finish its write first.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto pins = store.load();
      ASSERT_TRUE(pins);
      auto it = pins->find(node(7));
      if ((it != pins->end()) != present || (present && it->second.controller != controller)) ++wrong;
    }
  }
  // A loaded machine may not have run the poll yet; it must have written once.
  for (int i = 0; i < 30'000 && remembered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  poll.join();
  EXPECT_GT(remembered, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(store.load()->contains(node(7))) << "the last removal was undone";
}

}  // namespace
}  // namespace nimbrel::agent::fleet::pinning
