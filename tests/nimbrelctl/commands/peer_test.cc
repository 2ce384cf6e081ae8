/*
 * Runs the peer commands against a pin store kept in peers.json under a temporary state directory.
 * Tests seed that file with hand-written JSON, run a command either in process through a context
 * or as a whole program through nimbrelctl(), and then compare printed text, status and stored
 * pins. Both routes work on the same file, so a test can load the store afterwards and see what a
 * command left there. The last test adds a second process that rewrites one field of a pin while
 * commands flip another, which checks that changes made under the store's lock keep each other's
 * work.
 */
#include "nimbrelctl/commands/peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/nimbrelctl-agent/processes.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
using agent::pins::Pin;
using agent::pins::Pins;
using agent::pins::PinStore;
using nimbrel::testing::read_file;
using protocol::DisplayName;
using protocol::NodeId;
using testing::InProcess;
using testing::UserCommands;

// Dereferences the parse result unchecked, so the argument must be a well-formed id such as the
// 64-digit constants here.
NodeId id(const std::string& hex) { return *NodeId::parse(hex); }

// Three pins; the last two share their first four hex digits.
const std::string kCharlie = "0123456789abcdef" + std::string(48, '0');
// 8 digits written out and 56 of filler make a full id. This one and the next part at the fifth
// digit, so abcd fits both while abcd1 and abcd2 each fit one.
const std::string kAlpha = "abcd1111" + std::string(56, 'e');
const std::string kBravo = "abcd2222" + std::string(56, 'f');

// The name goes in without JSON escaping, so it must hold no quote or backslash. Doubled braces
// are fmt's way to write one brace. The null last_address matters to the concurrent test, whose
// writer starts out expecting no address.
std::string pin_json(const std::string& node, const std::string& name, std::uint64_t paired_at, bool controller) {
  return fmt::format(
      R"({{"id": "{}", "public_key": "{}", "name": "{}", "paired_at": {}, "last_address": null, "controller": {}}})",
      node, std::string(64, '1'), name, paired_at, controller);
}

// Built from the constants above during static initialization, which follows the order of
// definition within a file, so it has to stay below them. Only bravo starts with control.
const std::string kThreePins = "[" + pin_json(kAlpha, "alpha", 100, false) + ", " +
                               pin_json(kBravo, "bravo", 200, true) + ", " + pin_json(kCharlie, "charlie", 300, false) +
                               "]";

class PeerCommands : public UserCommands {
 protected:
  InProcess local;
  PinStore store{nimbrel::testing::real_files(), state};

  // The base set-up runs first, so the snapshot holds the environment as that set-up left it.
  void SetUp() override {
    UserCommands::SetUp();
    local.env = snapshot();
  }
  void write_pins(const std::string& text) const { dir.write("state/peers.json", text); }
  std::string peers_file() const { return read_file(store.path()); }
  // Loads the store at each call and dereferences the result unchecked, so it suits only tests
  // whose peers.json parses.
  Pins pins() const { return *store.load(); }
};

// Hyphens and letter case do not count in what is typed, but a space does. Without its hyphens,
// abcd-1111-eeee-eeee is the first 16 digits of kAlpha. The empty text is a prefix of every id,
// hence 3 matches rather than none.
TEST_F(PeerCommands, ResolvesTheFingerprintAnyUniquePrefixOrTheFullIdInEitherCase) {
  write_pins(kThreePins);
  struct Case {
    std::string typed;
    std::string found;  // the id, or the error's text
  };
  const std::vector<Case> cases = {
      {"abcd-1111-eeee-eeee", kAlpha},  // the short fingerprint as printed
      {"0123", kCharlie},               // four digits no other pin shares
      {"ABCD2222" + std::string(56, 'F'), kBravo},
      {"AbCd-2", kBravo},
      {"abcd", "abcd matches 2 machines; use more characters"},
      {"", " matches 3 machines; use more characters"},
      {"ffff", "no paired machine matches ffff"},
      {"abcd 1111", "no paired machine matches abcd 1111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto machine = resolve_paired_machine(store, c.typed);
    // One field holds either outcome. If a case meant to fail did resolve, its id would be
    // compared with the error text, and the mismatch would show.
    if (machine) {
      EXPECT_EQ(machine->id.to_string(), c.found);
      EXPECT_EQ(machine->name, c.found == kAlpha ? "alpha" : c.found == kBravo ? "bravo" : "charlie");
    } else {
      EXPECT_EQ(machine.error().message(), c.found);
    }
  }
}

TEST_F(PeerCommands, ListShowsAgesNamesAndGrantsInIdOrder) {
  // Ages are counted back from the clock the command itself is given. The pin at 0 prints as 655
  // months only while that clock is at least 655 * 2592000 = 1697760000 and below 1700352000.
  const std::int64_t now = local.clock.unix_seconds();
  const auto ago = [&](std::int64_t s) { return static_cast<std::uint64_t>(now - s); };
  // The ids are written in the order 5, 1, 2, 3, 4, 6, so rows in id order cannot come from
  // keeping the file's order. The 25-character name overruns its column and moves the rest of its
  // row right instead of being cut.
  write_pins("[" + pin_json(std::string(64, '5'), "at the epoch", 0, false) + "," +
             pin_json(std::string(64, '1'), "thirty seconds", ago(30), true) + "," +
             pin_json(std::string(64, '2'), "ninety seconds", ago(90), false) + "," +
             pin_json(std::string(64, '3'), "twenty-five-characters-xy", ago(3600), false) + "," +
             pin_json(std::string(64, '4'), "a month", ago(30 * 86400), false) + "," +
             pin_json(std::string(64, '6'), "in the future", ago(-500), false) + "]");

  ASSERT_TRUE(peer_list(local.context()));
  EXPECT_EQ(local.out.text(),
            "NAME                  FINGERPRINT           PAIRED        CONTROL\n"
            "thirty seconds        1111-1111-1111-1111   just now      yes\n"
            "ninety seconds        2222-2222-2222-2222   1 min ago     —\n"
            "twenty-five-characters-xy  3333-3333-3333-3333   1 h ago       —\n"
            "a month               4444-4444-4444-4444   1 mo ago      —\n"
            "at the epoch          5555-5555-5555-5555   655 mo ago    —\n"
            "in the future         6666-6666-6666-6666   just now      —\n");
  EXPECT_EQ(local.err.text(), "");
}

TEST(PairedAge, BoundariesRoundDown) {
  struct Case {
    std::int64_t now;
    std::uint64_t paired_at;
    const char* text;
  };
  // Each unit starts at its exact length and drops the remainder: 3599 / 60 gives 59 min, and a
  // month is 30 * 86400 = 2592000 seconds, so one second less is still 29 d. In the last row, 100
  // - 7000 done in unsigned arithmetic would wrap to a huge age instead of giving just now.
  for (const Case& c : std::vector<Case>{{59, 0, "just now"},
                                         {60, 0, "1 min ago"},
                                         {3599, 0, "59 min ago"},
                                         {86399, 0, "23 h ago"},
                                         {86400, 0, "1 d ago"},
                                         {2591999, 0, "29 d ago"},
                                         {2592000, 0, "1 mo ago"},
                                         {-5, 0, "just now"},  // a clock before the epoch
                                         {100, 7000, "just now"}}) {
    EXPECT_EQ(paired_age(c.now, c.paired_at), c.text) << c.now << " " << c.paired_at;
  }
}

TEST_F(PeerCommands, ListOnANewMachineCreatesTheStateDirectoryAndAdvises) {
  // This test creates neither of these two directories, so the listing itself has to.
  const fs::path fresh = dir.path() / "new" / "state";
  auto r = nimbrelctl({"peer", "list"}, {{"NIMBRELCTL_CONFIG_DIR", fresh.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No paired machines.\n"
            "\n"
            "To add one, either:\n"
            "  · open this machine's control page and use \"Show me how\" —\n"
            "    it hands you one line to run on the machine you are adding; or\n"
            "  · if that machine's agent is NOT running, run `nimbrelctl agent pair`\n"
            "    there and type its code into `nimbrelctl peer add <host> --code <digits>`.\n");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(fs::exists(fresh / "agent.key")) << "the peer commands never make an identity";
}

TEST_F(PeerCommands, AStoreThatCannotBeReadOrParsedFailsEveryCommandAndChangesNothing) {
  struct Breakage {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Breakage> breakages = {
      {"a directory in its place", [&] { fs::create_directories(state / "peers.json"); },
       "reading " + store.path().string()},
      {"not JSON", [&] { write_pins("[" + pin_json(kAlpha, "alpha", 1, false)); }, "parsing " + store.path().string()},
  };
  // The prefix abcd1 would match the pin in the unclosed JSON, so these failures come from the
  // store and not from the lookup.
  const std::vector<std::vector<std::string>> commands = {{"peer", "list"},
                                                          {"peer", "remove", "abcd1"},
                                                          {"peer", "grant-control", "abcd1"},
                                                          {"peer", "revoke-control", "abcd1"}};
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(b.name);
    // remove_all clears a directory as well as a file; without it the first breakage's directory
    // would stand where the second has to write its file.
    fs::remove_all(state / "peers.json");
    b.make();
    // The breakage is made once for all four commands, and the checks after each one catch a
    // command that repairs or replaces it.
    for (const auto& command : commands) {
      SCOPED_TRACE(command[1]);
      auto r = nimbrelctl(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("error: " + b.message + "\n  caused by: ")) << r.err;
      EXPECT_EQ(r.out, "");
      if (fs::is_directory(state / "peers.json")) {
        EXPECT_TRUE(fs::is_empty(state / "peers.json"));
      } else {
        EXPECT_EQ(peers_file(), "[" + pin_json(kAlpha, "alpha", 1, false));
      }
    }
  }
}

TEST_F(PeerCommands, RemoveGrantAndRevokeThroughTheExecutable) {
  write_pins(kThreePins);
  auto granted = nimbrelctl({"peer", "grant-control", "0123"});
  EXPECT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out,
            "Granted control to charlie (0123-4567-89ab-cdef).\n"
            "It may now start, stop, and inspect launches on this machine,\n"
            "and ask this machine to forward those verbs to its own peers.\n"
            "Withdraw with `nimbrelctl peer revoke-control 0123-4567-89ab-cdef`.\n");
  EXPECT_TRUE(pins().at(id(kCharlie)).controller);

  // bravo was seeded with control, so this revocation really flips the flag.
  auto revoked = nimbrelctl({"peer", "revoke-control", "abcd2"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out,
            "Revoked control from bravo (abcd-2222-ffff-ffff).\n"
            "The machine stays paired; control is refused on its next request.\n");
  EXPECT_FALSE(pins().at(id(kBravo)).controller);

  auto removed = nimbrelctl({"peer", "remove", "ABCD-1111"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Unpaired alpha (abcd-1111-eeee-eeee).\nIt will be refused on its next connection.\n");
  EXPECT_EQ(pins().size(), 2u);
  EXPECT_FALSE(pins().contains(id(kAlpha)));

  // kBravo holds ffff from its ninth digit on, but only the start of an id is compared. The file's
  // bytes are kept to show that a failed lookup writes nothing.
  const std::string before = peers_file();
  auto unknown = nimbrelctl({"peer", "grant-control", "ffff"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no paired machine matches ffff\n");
  EXPECT_EQ(peers_file(), before);
}

// The flag is written whatever it was, and the text says what now holds.
TEST_F(PeerCommands, GrantingTwiceAndRevokingWithoutAGrantRewriteThePin) {
  write_pins(kThreePins);
  // A file renamed over the old one has another inode, because both exist at once. The pin's
  // content could not show the second write, as the flag is already true by then.
  auto inode = [&] {
    struct stat st {};
    ::stat(store.path().c_str(), &st);
    return st.st_ino;
  };
  const std::string grant_text = "Granted control to alpha (abcd-1111-eeee-eeee).\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A new capture for each round, so that the text checked is this round's alone.
    InProcess run;
    run.env = snapshot();
    const auto before = inode();
    ASSERT_TRUE(peer_grant_control(run.context(), {"abcd1"}));
    EXPECT_TRUE(run.out.text().starts_with(grant_text)) << run.out.text();
    EXPECT_NE(inode(), before) << "the pin was not written again";
    EXPECT_TRUE(pins().at(id(kAlpha)).controller);
  }
  ASSERT_TRUE(peer_revoke_control(local.context(), {"0123"}));
  EXPECT_EQ(local.out.text(),
            "Revoked control from charlie (0123-4567-89ab-cdef).\n"
            "The machine stays paired; control is refused on its next request.\n");
  EXPECT_FALSE(pins().at(id(kCharlie)).controller);
}

// Between the lookup and the change another writer removed the pin.
TEST_F(PeerCommands, APinThatVanishedAfterTheLookup) {
  write_pins(kThreePins);
  // Built by hand with an id that none of the three pins has, as if the lookup had found it just
  // before it went.
  const PairedMachine gone{id(std::string(64, '9')), "delta"};

  ASSERT_TRUE(unpair(store, gone, local.out.file));
  EXPECT_EQ(local.out.text(), "Unpaired delta (9999-9999-9999-9999).\nIt will be refused on its next connection.\n");

  // The stream behind local.err serves as the output here, since local.out already holds the text
  // from unpair. That it stays empty shows that a refused change announces nothing. Removing an
  // absent pin succeeds because the wanted state already holds, but a flag needs a pin to sit on.
  auto granted = set_control(store, gone, true, local.err.file);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().message(), "delta disappeared from the pin store before the grant was written");
  auto revoked = set_control(store, gone, false, local.err.file);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "delta disappeared from the pin store before the revocation was written");
  EXPECT_EQ(local.err.text(), "");
  EXPECT_EQ(pins().size(), 3u);
  EXPECT_FALSE(pins().contains(gone.id)) << "a vanished pin is never brought back";
}

// While the agent keeps rewriting the pin's last address, every grant and
// revocation holds and no address the agent wrote is undone. The agent here
// is a slow writer: it holds the store's lock for a moment on each change,
// so a command that read the pins outside the lock would write back a stale
// address nearly every time.
TEST_F(PeerCommands, GrantsAndTheAgentsAddressUpdatesNeverUndoEachOther) {
  write_pins(kThreePins);
  // Nothing is ever written to this pipe. Closing the parent's write end is the signal to stop,
  // which works only because the child closes its own copy of that end first.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  nimbrel::testing::StartedTogether together;
  together.spawn([&] {
    ::close(stop[1]);
    int undone = 0;
    std::optional<std::string> last;
    for (int i = 0; i < 20'000; ++i) {
      pollfd p{stop[0], POLLIN, 0};
      // A hang-up makes poll return nonzero even though only POLLIN was asked for. The zero
      // timeout keeps this check from blocking.
      if (::poll(&p, 1, 0) != 0) break;
      auto current = store.load();
      if (!current) return 3;
      // Commands are the only other writers, so an address other than the one written last turn
      // means that a command put back old pins. The child exits with 1 for that, 3 for a failed
      // load and 4 for a failed update.
      if (current->at(id(kAlpha)).last_address != last) ++undone;
      // Spreads the counter over three parts, so every turn has its own address: 300 becomes
      // 10.0.1.44.
      const std::string next = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
      auto wrote = store.update([&](Pins& pins) -> Result<bool> {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pins.at(id(kAlpha)).last_address = next;
        return true;
      });
      if (!wrote) return 4;
      last = next;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return undone == 0 ? 0 : 1;
  });
  ::close(stop[0]);
  together.release();

  int wrong = 0;
  // Must stay even: the last round is then 299, which is odd and revokes, as the check after the
  // loop expects.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    InProcess run;
    run.env = snapshot();
    const bool grant = round % 2 == 0;
    ASSERT_TRUE(grant ? peer_grant_control(run.context(), {"abcd1"}) : peer_revoke_control(run.context(), {"abcd1"}));
    // Catches the opposite loss, where the agent's write would bring back the flag as it was
    // before the command.
    if (pins().at(id(kAlpha)).controller != grant) ++wrong;
  }
  ::close(stop[1]);
  // The wait comes after the write end is closed, or the child would run on through its remaining
  // turns. The single 0 is the exit status of the one child.
  EXPECT_EQ(together.wait_all(std::chrono::seconds(60)), std::vector<int>{0}) << "an address the agent wrote was undone";
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(pins().at(id(kAlpha)).controller) << "the last command revoked";
  // Without a write by the agent, the checks above would pass with nothing having competed.
  EXPECT_TRUE(pins().at(id(kAlpha)).last_address.has_value()) << "the agent never got a write in";
}

}  // namespace
}  // namespace nimbrel::cli
