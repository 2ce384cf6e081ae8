#include "nimbrelctl-agent/pins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include "tests/fakes/files.h"
#include "tests/nimbrelctl-agent/processes.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::pins {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::StartedTogether;
using nimbrel::testing::TempDir;
using protocol::DisplayName;
using protocol::NodeId;
using nimbrel::testing::real_files;

const std::string A = "aa" + std::string(62, '1');
const std::string B = "bb" + std::string(62, '2');
const std::string C = "0c" + std::string(62, '3');

NodeId id_of(const std::string& hex) { return *NodeId::parse(hex); }

Pin pin(const std::string& id, std::string name, std::uint64_t at = 1700000000,
        std::optional<std::string> address = std::nullopt, bool controller = false) {
  return Pin{id_of(id), "key-" + id.substr(0, 4), DisplayName(name), at, std::move(address), controller};
}

// A change's answer as text, so a failure shows its error chain.
std::string outcome(const Result<bool>& r) {
  if (!r) return "error: " + r.error().joined();
  return *r ? "true" : "false";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PinsFile, WrittenFormIsExact) {
  Pins pins;
  // Inserted out of order: the file is in id order.
  for (Pin p : {pin(B, "beta", 2, "10.0.0.2", true), pin(A, "alpha", 1)}) pins.emplace(p.id, p);
  EXPECT_EQ(write_pins(pins),
            "[\n"
            "  {\n"
            "    \"id\": \"" +
                A +
                "\",\n"
                "    \"public_key\": \"key-aa11\",\n"
                "    \"name\": \"alpha\",\n"
                "    \"paired_at\": 1,\n"
                "    \"last_address\": null,\n"
                "    \"controller\": false\n"
                "  },\n"
                "  {\n"
                "    \"id\": \"" +
                B +
                "\",\n"
                "    \"public_key\": \"key-bb22\",\n"
                "    \"name\": \"beta\",\n"
                "    \"paired_at\": 2,\n"
                "    \"last_address\": \"10.0.0.2\",\n"
                "    \"controller\": true\n"
                "  }\n"
                "]");
  EXPECT_EQ(write_pins({}), "[]");
}

// Every accepted form, and what it reads as, shown by the text the store
// writes back for it.
TEST(PinsFile, AcceptedForms) {
  std::string upper = A;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    Pins expected;
  };
  auto one = [](Pin p) { return Pins{{p.id, p}}; };
  const Case cases[] = {
      {"empty", "[]", {}},
      {"white space after the array", " [ ] \n\t", {}},
      {"members in any order, unknown ones skipped",
       R"([{"controller": true, "extra": [1, {"x": 2}], "last_address": "fe80::1", "paired_at": 7,
            "name": "alpha", "public_key": "key-aa11", "id": ")" +
           A + R"("}])",
       one(pin(A, "alpha", 7, "fe80::1", true))},
      {"last_address and controller missing",
       R"([{"id": ")" + A + R"(", "public_key": "key-aa11", "name": "alpha", "paired_at": 7}])",
       one(pin(A, "alpha", 7))},
      {"last_address null",
       R"([{"id": ")" + A + R"(", "public_key": "key-aa11", "name": "alpha", "paired_at": 7, "last_address": null}])",
       one(pin(A, "alpha", 7))},
      {"uppercase id", R"([{"id": ")" + upper + R"(", "public_key": "key-aa11", "name": "alpha", "paired_at": 7}])",
       one(pin(A, "alpha", 7))},
      {"name cleaned",
       R"([{"id": ")" + A + R"(", "public_key": "key-aa11", "name": " al\u0007pha\n", "paired_at": 7}])",
       one(pin(A, "alpha", 7))},
      {"array of four", R"([[")" + A + R"(", "key-aa11", "alpha", 7]])", one(pin(A, "alpha", 7))},
      {"array of five", R"([[")" + A + R"(", "key-aa11", "alpha", 7, "10.1.1.1"]])",
       one(pin(A, "alpha", 7, "10.1.1.1"))},
      {"array of six", R"([[")" + A + R"(", "key-aa11", "alpha", 7, null, true]])",
       one(pin(A, "alpha", 7, std::nullopt, true))},
      {"repeated id: the later wins", R"([{"id": ")" + A + R"(", "public_key": "old", "name": "first", "paired_at": 1},
           [")" + B + R"(", "key-bb22", "beta", 2],
           {"id": ")" + upper + R"(", "public_key": "key-aa11", "name": "second", "paired_at": 3}])",
       Pins{{id_of(A), pin(A, "second", 3)}, {id_of(B), pin(B, "beta", 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_pins(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(write_pins(*got), write_pins(c.expected));
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(PinsFile, RefusedForms) {
  const std::string four = "\"" + A + "\", \"k\", \"n\", 1";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"array of three", "[[\"" + A + "\", \"k\", \"n\"]]", "invalid length 3, expected struct Pin with 6 elements"},
      {"array of seven", "[[" + four + ", null, false, 1]]", "invalid length 7, expected 6 elements in sequence"},
      {"element of the wrong type", "[\"pin\"]", "invalid type: string \"pin\", expected struct Pin"},
      {"not an array", "{}", "invalid type: map, expected a sequence"},
      {"member given twice",
       "[{\"id\": \"" + A + "\", \"name\": \"a\", \"public_key\": \"k\", \"name\": \"b\", \"paired_at\": 1}]",
       "duplicate field `name`"},
      {"paired_at missing", "[{\"id\": \"" + A + "\", \"public_key\": \"k\", \"name\": \"n\"}]",
       "missing field `paired_at`"},
      {"bad id", "[{\"id\": \"abc\", \"public_key\": \"k\", \"name\": \"n\", \"paired_at\": 1}]",
       "a node id is 64 hex characters, got 3"},
      {"negative time", "[[" + std::string("\"") + A + "\", \"k\", \"n\", -1]]",
       "invalid value: integer `-1`, expected u64"},
      {"controller not a boolean", "[[" + four + ", null, 1]]", "invalid type: integer `1`, expected a boolean"},
      {"trailing characters", "[] x", "trailing characters at line 1 column 4"},
      {"broken JSON", "[{]", "key must be a string at line 1 column 3"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_pins(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(PinStore, OperationsOnTheFile) {
  TempDir tmp;
  PinStore store(real_files(), tmp.path());
  fs::path file = tmp.path() / "peers.json";
  EXPECT_EQ(store.path(), file);
  EXPECT_EQ(debug(store), "PinStore { path: \"" + file.string() + "\" }");

  // No file: empty, and removing or granting changes nothing on disk.
  auto empty = store.load();
  ASSERT_TRUE(empty) << empty.error().joined();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(outcome(store.remove(id_of(A))), "false");
  EXPECT_EQ(outcome(store.set_controller(id_of(A), true)), "false");
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(store.add(pin(A, "alpha", 1, "10.0.0.1", true)));
  ASSERT_TRUE(store.add(pin(B, "beta", 2)));
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Adding an id again replaces the whole pin, not just some members.
  ASSERT_TRUE(store.add(pin(A, "alpha2", 5)));
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(id_of(A)), pin(A, "alpha2", 5));
  EXPECT_EQ(loaded->size(), 2u);

  EXPECT_EQ(outcome(store.set_controller(id_of(B), true)), "true");
  EXPECT_TRUE(store.load()->at(id_of(B)).controller);
  EXPECT_EQ(outcome(store.remove(id_of(A))), "true");
  EXPECT_EQ(outcome(store.remove(id_of(A))), "false");
  EXPECT_EQ(read_file(file), write_pins({{id_of(B), pin(B, "beta", 2, std::nullopt, true)}}));

  // A grant already so still writes the file (in the store's own form).
  std::string array_form = "[[\"" + B + "\", \"key-bb22\", \"beta\", 2, null, true]]";
  tmp.write("peers.json", array_form);
  EXPECT_EQ(outcome(store.set_controller(id_of(B), true)), "true");
  EXPECT_EQ(read_file(file), write_pins({{id_of(B), pin(B, "beta", 2, std::nullopt, true)}}));

  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read_file(file), "[]");
  EXPECT_TRUE(store.load()->empty());
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"peers.json", "peers.json.lock"}));
}

// The agent loads the pins at every handshake and keeps what it parsed;
// each way another writer can change the file must still show at the next
// load, including edits that keep the file's size (and, in place, its
// inode).
TEST(PinStore, ALoadSeesEveryEditMadeOnDisk) {
  const Pins alpha{{id_of(A), pin(A, "alpha")}};
  const Pins omega{{id_of(A), pin(A, "omega")}};
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const PinStore&)> edit;
    Pins expected;
  } cases[] = {
      {"rewritten in place, same size",
       [&](const TempDir& t, const PinStore&) { t.write("peers.json", write_pins(omega)); }, omega},
      {"replaced by a rename, same size",
       [&](const TempDir& t, const PinStore&) {
         fs::rename(t.write("peers.json.new", write_pins(omega)), t.path() / "peers.json");
       },
       omega},
      {"removed", [](const TempDir& t, const PinStore&) { fs::remove(t.path() / "peers.json"); }, {}},
      {"changed by another process's store",
       [](const TempDir& t, const PinStore&) { ASSERT_TRUE(PinStore(real_files(), t.path()).add(pin(B, "beta"))); },
       {{id_of(A), pin(A, "alpha")}, {id_of(B), pin(B, "beta")}}},
      {"changed through a copy",
       [](const TempDir&, const PinStore& store) {
         const PinStore copy = store;
         ASSERT_EQ(outcome(copy.remove(id_of(A))), "true");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("peers.json", write_pins(alpha));
    PinStore store(real_files(), tmp.path());
    // Twice, so the second is answered from what the first kept.
    ASSERT_EQ(store.load().value_or(Pins{}), alpha);
    ASSERT_EQ(store.load().value_or(Pins{}), alpha);
    c.edit(tmp, store);
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().joined();
    EXPECT_EQ(*loaded, c.expected);
  }
}

// A store that cannot be read is never taken for an empty one: the next
// change would otherwise write one pin over all the others.
TEST(PinStore, ADamagedOrUnreachableFileIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> prepare;  // gives the state directory
    std::string message;                              // {path} is peers.json
  };
  const Case cases[] = {
      {"damaged",
       [](const TempDir& t) {
         t.write("peers.json", "[{\"id\": 1}");
         return t.path();
       },
       "parsing {path}"},
      {"a required member missing",
       [](const TempDir& t) {
         t.write("peers.json", "[{\"id\": \"" + A + "\", \"name\": \"n\", \"public_key\": \"k\"}]");
         return t.path();
       },
       "parsing {path}"},
      {"not UTF-8",
       [](const TempDir& t) {
         t.write("peers.json", "[\"\xff\"]");
         return t.path();
       },
       "reading {path}"},
      {"a loop of links",
       [](const TempDir& t) {
         fs::create_symlink("peers.json", t.path() / "peers.json");
         return t.path();
       },
       "inspecting {path}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = c.prepare(tmp);
    PinStore store(real_files(), dir);
    std::string expected = c.message;
    expected.replace(expected.find("{path}"), 6, store.path().string());
    auto snapshot = [&] {
      std::error_code ec;
      return fs::is_symlink(store.path(), ec) ? "link:" + fs::read_symlink(store.path()).string()
                                              : read_file(store.path());
    };
    std::string before = snapshot();

    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), expected);
    ASSERT_NE(loaded.error().cause(), nullptr);
    auto added = store.add(pin(B, "beta"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), expected);
    auto removed = store.remove(id_of(A));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), expected);
    auto granted = store.set_controller(id_of(A), true);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().message(), expected);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(PinStore, AnEditThatDeclinesOrFailsWritesNothing) {
  TempDir tmp;
  PinStore store(real_files(), tmp.path());
  ASSERT_TRUE(store.add(pin(A, "alpha")));
  std::string before = read_file(store.path());

  auto declined = store.update([](Pins& pins) -> Result<bool> {
    pins.clear();
    return false;
  });
  EXPECT_EQ(outcome(declined), "false");
  auto failed = store.update([](Pins& pins) -> Result<bool> {
    pins.clear();
    return fail("the peer refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the peer refused");
  EXPECT_EQ(read_file(store.path()), before);

  auto renamed = store.update([](Pins& pins) -> Result<bool> {
    pins.at(id_of(A)).name = DisplayName("renamed");
    return true;
  });
  EXPECT_EQ(outcome(renamed), "true");
  EXPECT_EQ(store.load()->at(id_of(A)).name.str(), "renamed");
}

TEST(PinStore, AFolderThatDoesNotExistIsNotCreated) {
  TempDir tmp;
  PinStore store(real_files(), tmp.path() / "missing");
  EXPECT_TRUE(store.load()->empty());
  EXPECT_EQ(outcome(store.remove(id_of(A))), "false");
  auto added = store.add(pin(A, "alpha"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "locking " + (tmp.path() / "missing" / "peers.json.lock").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// A lock file that cannot be made for any reason but a missing folder (here
// a read-only file system) stops every change before it writes, since no
// write may go unlocked; reads take no lock and go on.
TEST(PinStore, ALockThatCannotBeMadeStopsEveryChange) {
  TempDir tmp;
  ASSERT_TRUE(PinStore(real_files(), tmp.path()).add(pin(A, "alpha")));
  nimbrel::testing::FakeFiles read_only;
  PinStore store(read_only, tmp.path());
  const std::string before = read_file(store.path());
  read_only.texts[store.path()] = before;
  const std::string locking = "locking " + store.lock_path().string();

  auto added = store.add(pin(B, "beta"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().joined(), locking + ": " + Error::from_errno(EROFS).joined());
  auto removed = store.remove(id_of(A));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), locking);
  EXPECT_EQ(read_file(store.path()), before);
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().joined();
  EXPECT_EQ(loaded->size(), 1u);
}

// A change waits for another process's change, and only so long: a stuck
// holder gives an error, not a hung agent. Reads never wait.
TEST(PinStore, ChangesWaitForTheLockAndGiveUpInTime) {
  TempDir tmp;
  ASSERT_TRUE(PinStore(real_files(), tmp.path()).add(pin(A, "alpha")));
  PinStore store(real_files(), tmp.path(), std::chrono::milliseconds(50));
  std::string before = read_file(store.path());

  int held = ::open((tmp.path() / "peers.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().joined();
  EXPECT_EQ(loaded->size(), 1u);
  auto added = store.add(pin(B, "beta"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "locking " + (tmp.path() / "peers.json.lock").string());
  EXPECT_TRUE(added.error().has_kind(ErrorKind::TimedOut));
  auto saved = store.save({});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().has_kind(ErrorKind::TimedOut));
  EXPECT_EQ(read_file(store.path()), before);

  ::close(held);
  EXPECT_TRUE(store.add(pin(B, "beta")));
}

// Another process that holds the lock for as long as it likes costs this
// one a single waiting thread and descriptor, however many changes give up
// on it, from however many copies of the store; once it lets go, a change
// that is still waiting gets the lock, and so does the next one.
TEST(PinStore, ChangesThatGiveUpShareOneWaiterAndTheLockComesBack) {
  TempDir tmp;
  ASSERT_TRUE(PinStore(real_files(), tmp.path()).add(pin(A, "alpha")));
  const PinStore store(real_files(), tmp.path(), std::chrono::milliseconds(20));
  int held = ::open((tmp.path() / "peers.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::vector<std::thread> callers;
  std::atomic<int> gave_up{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, copy = store] {
      for (int i = 0; i < 10; ++i)
        if (auto added = copy.add(pin(B, "beta")); !added && added.error().has_kind(ErrorKind::TimedOut)) ++gave_up;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(gave_up.load(), 40);
  const PinStore::LockWaits spent = store.lock_waits();
  EXPECT_EQ(spent.threads_started, 1u);
  EXPECT_TRUE(spent.thread_waiting);
  EXPECT_EQ(spent.changes_waiting, 0);
  // The holder's and the waiting thread's; none left by a caller.
  EXPECT_EQ(nimbrel::testing::descriptors_on(store.lock_path()), 2u);

  // A change still waiting when the holder lets go gets the lock.
  const PinStore patient(real_files(), store.path().parent_path(), std::chrono::seconds(60));
  std::thread waiting([&] { EXPECT_TRUE(patient.add(pin(B, "beta"))); });
  using nimbrel::testing::eventually;
  EXPECT_TRUE(eventually(std::chrono::seconds(30), [&] { return patient.lock_waits().changes_waiting == 1; }))
      << "the change never waited for the lock";
  ::close(held);
  waiting.join();
  // The thread the callers left behind gets the lock in turn and lets it go.
  EXPECT_TRUE(eventually(std::chrono::seconds(30), [&] { return !store.lock_waits().thread_waiting; }))
      << "the waiting thread outlived the holder";
  EXPECT_EQ(nimbrel::testing::descriptors_on(store.lock_path()), 0u);
  EXPECT_TRUE(store.add(pin(C, "gamma")));
  EXPECT_EQ(store.load()->size(), 3u);
}

// Two processes changing the store as fast as they can: every change of
// each must survive the other's. Without the lock from load to rename, one
// process writes back a list read before the other's change, and pins or
// grants go missing within a few rounds.
TEST(PinStore, ConcurrentProcessesLoseNoChange) {
  TempDir tmp;
  constexpr int kProcesses = 2;
  constexpr int kPinsEach = 150;
  auto id_for = [](int process, int i) {
    NodeId::Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(process);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    bytes[2] = static_cast<std::uint8_t>(i);
    return NodeId(bytes);
  };
  {
    StartedTogether group;
    for (int p = 0; p < kProcesses; ++p) {
      group.spawn([&, p] {
        PinStore store(real_files(), tmp.path());
        for (int i = 0; i < kPinsEach; ++i) {
          NodeId id = id_for(p, i);
          if (!store.add(Pin{id, "k", DisplayName("n"), static_cast<std::uint64_t>(i), std::nullopt, false})) return 1;
          auto granted = store.set_controller(id, true);
          if (!granted || !*granted) return 2;
        }
        return 0;
      });
    }
    for (int status : group.wait_all(std::chrono::seconds(240))) ASSERT_EQ(status, 0);
  }
  auto pins = PinStore(real_files(), tmp.path()).load();
  ASSERT_TRUE(pins) << pins.error().joined();
  EXPECT_EQ(pins->size(), static_cast<std::size_t>(kProcesses * kPinsEach));
  int lost = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kPinsEach; ++i) {
      auto it = pins->find(id_for(p, i));
      if (it == pins->end() || !it->second.controller) ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace nimbrel::agent::pins
