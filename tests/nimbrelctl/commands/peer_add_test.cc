/*
 * Tests adding another machine with a pairing code, from the typed arguments to the stored pins.
 * The PeerAdd tests call the command in this process: a bad code or target is refused first, then
 * the addresses are dialled, and after a yes the machine is pinned. The AddressLoop tests take the
 * middle step alone and give it loopback sockets that refuse, stall or answer, to settle when the
 * next address may be tried. The last test runs both commands against each other on two threads,
 * each with its own state directory.
 */
#include "nimbrelctl/commands/peer_add.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl/commands/agent_pair.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::fleet::socket_text;
using asio::ip::tcp;
using testing::Captured;
using testing::InProcess;
using nimbrel::testing::real_files;

const asio::ip::address kLoopbackAddress = asio::ip::make_address("127.0.0.1");
constexpr std::string_view kCode = "24681357";

class PeerAdd : public testing::UserCommands {
 protected:
  void SetUp() override {
    UserCommands::SetUp();
    // Taken after the base fixture has set up, so that the command works on this test's state
    // directory.
    run.env = snapshot();
  }

  // What the command made of `code`, typed with a target that would need no
  // resolver.
  Status add(const std::string& target, const std::string& code) {
    // The third argument is the file from which the yes or no is read. The calls made through here
    // fail before that question, so the output capture can stand in for it.
    return peer_add_with(run.context(), {target, code}, run.out.file, agent::peer::join::Limits{});
  }

  InProcess run;
};

TEST_F(PeerAdd, ACodeIsCheckedAsTypedBeforeAnyFileIsTouched) {
  struct Case {
    std::string code;
    std::string reason;
  };
  // Length is checked before content and is counted in characters, not bytes. The eight full-width
  // digits take 24 bytes in UTF-8, yet they pass the length check and are refused as non-digits.
  const std::vector<Case> cases = {
      {"1234 5678", "this one is 9 character(s)"},  // as `agent pair` shows it
      {"1234567", "this one is 7 character(s)"},
      {"", "this one is 0 character(s)"},
      {" 12345678", "this one is 9 character(s)"},  // nothing is trimmed
      {"1234567a", "every character has to be a digit"},
      {"１２３４５６７８", "every character has to be a digit"},  // full-width digits are no ASCII digits
  };
  // The directory has to be gone beforehand, or its presence after a refusal would prove nothing.
  fs::remove_all(state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto refused = add("127.0.0.1", c.code);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(": "),
              "a pairing code is 8 digits, and " + c.reason +
                  ". Read it off `nimbrelctl agent pair` on the machine you are adding.");
    EXPECT_FALSE(fs::exists(state)) << "the state directory was made for a code that cannot pair";
  }
  // The offending characters come back in the order they were typed, and an empty result means
  // that the code has digits only.
  EXPECT_EQ(code_non_digits("12a4-678"), "a-");
  EXPECT_EQ(code_non_digits("12345678"), "");
}

// The target is split at commas and blank pieces are dropped, which is why the first case has no
// reasons after the dash. The second has one for each piece, joined by semicolons: 99999 is above
// the highest port, 65535, and ":34334" has no host. The message repeats the target exactly as
// typed, blanks included.
TEST_F(PeerAdd, TargetsThatResolveToNothing) {
  struct Case {
    std::string target;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {" , ,  ", " , ,   resolved to no addresses — "},
           {"10.0.0.5:99999, :34334",
            "10.0.0.5:99999, :34334 resolved to no addresses — 10.0.0.5:99999: resolving 10.0.0.5:99999: invalid port "
            "value; :34334: resolving :34334: there is no host name to look up"},
       }) {
    auto refused = add(c.target, std::string(kCode));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(": "), c.error);
  }
}

// A machine that closes every connection before the TLS handshake is done
// is busy (under a flood, over its budget of handshakes): the command says
// so once the pairing's limit has run out, and that the code is still good.
TEST_F(PeerAdd, AMachineThatClosesEveryConnectionIsBusyAndTheCodeStillGood) {
  // This context is never run; the thread uses the blocking accept, which does not need it to be.
  asio::io_context serving;
  tcp::acceptor busy(serving, {kLoopbackAddress, 0});
  std::atomic<bool> stop = false;
  std::atomic<int> closed = 0;
  std::thread closing([&] {
    for (;;) {
      tcp::socket caller(serving);
      boost::system::error_code ec;
      busy.accept(caller, ec);
      // Tested after the accept, so the connection that wakes the thread at the end is not
      // counted. Otherwise caller goes out of scope at the end of the turn, and that closes the
      // connection.
      if (ec || stop) return;
      ++closed;
    }
  });
  agent::peer::join::Limits limits;
  // Bounds the whole series of attempts; the same second appears in the expected message.
  limits.pairing = 1s;
  const std::string target = fmt::format("127.0.0.1:{}", busy.local_endpoint().port());
  auto refused = peer_add_with(run.context(), {target, std::string(kCode)}, run.out.file, limits);
  // The flag must be set before the waking connection is made. In the other order the thread could
  // count that connection and block in accept again, and the join would not return. The join also
  // has to come before the first ASSERT, since leaving the test with a joinable thread ends the
  // process.
  stop = true;
  tcp::socket(serving).connect(busy.local_endpoint());  // wakes the accept
  closing.join();
  ASSERT_FALSE(refused);
  const std::string message = refused.error().message();
  EXPECT_EQ(refused.error().cause(), nullptr);
  const std::string busy_line =
      fmt::format("could not pair with {0}: that machine did not take the connection up — it closed, reset or "
                  "stalled it before any pairing began, so it is busy or refusing connections just now.\n"
                  "  {0}: {0} closed all {1} connections unheard within 1s: TLS handshake: ",
                  target, closed.load());
  // Just the start and the end of the message are compared, because the text between them is the
  // TLS library's own wording of the failure.
  EXPECT_EQ(message.substr(0, busy_line.size()), busy_line) << message;
  const std::string still_good =
      "\nThe code was never presented, so it is still good: run this again in a moment, while that machine is "
      "still waiting with it.";
  // The sizes are unsigned, so without this check a shorter message would make the subtraction
  // below wrap around.
  ASSERT_GE(message.size(), still_good.size());
  EXPECT_EQ(message.substr(message.size() - still_good.size()), still_good) << message;
  // At least two closed connections show that the command dialled again instead of giving up after
  // the first.
  EXPECT_GE(closed.load(), 2);
}

// One loop over a machine's addresses, run against loopback listeners.
class AddressLoop : public ::testing::Test {
 protected:
  // A real `agent pair` responder waiting with `code`.
  tcp::endpoint responder(const std::string& code) {
    auto listener = bind_pairing_listener(io, 0);
    EXPECT_TRUE(listener);
    // Kept in a list because the coroutine holds a reference to the acceptor: adding to a list
    // does not move the elements already in it.
    listeners.push_back(std::move(*listener));
    tcp::acceptor& l = listeners.back();
    // Nothing is accepted yet. The coroutine makes progress when io is run, which happens inside
    // the call under test, so both sides of the pairing share one thread.
    asio::co_spawn(io,
                   wait_for_pairing(them, agent::pins::PinStore(real_files(), dir.path()), l, code,
                                    protocol::DisplayName("responder"), waiting.file),
                   asio::detached);
    return {kLoopbackAddress, l.local_endpoint().port()};
  }
  // A listener no one serves: whether a connection ever reached it shows
  // whether its address was tried.
  tcp::endpoint untouched() {
    listeners.emplace_back(io, tcp::endpoint{kLoopbackAddress, 0});
    return listeners.back().local_endpoint();
  }
  // The kernel completes a connection to a listening socket without an accept, so a dial leaves
  // one waiting in the queue. A non-blocking accept takes it, or fails at once if there is none.
  // Taking it removes it, so a second question about the same dial would get false.
  bool was_dialled(const tcp::endpoint& at) {
    for (auto& l : listeners) {
      if (l.local_endpoint().port() != at.port()) continue;
      l.non_blocking(true);
      boost::system::error_code ec;
      tcp::socket s(io);
      l.accept(s, ec);
      return !ec;
    }
    return false;
  }
  // The acceptor is destroyed on return, which leaves a port that nobody listens on and where a
  // connection is refused.
  tcp::endpoint closed() {
    tcp::acceptor a(io, {kLoopbackAddress, 0});
    return a.local_endpoint();
  }
  // On Linux a backlog of 0 still admits one connection, and the filler takes that place. Later
  // attempts are dropped without a refusal, so whoever dials this address runs into its connect
  // limit.
  tcp::endpoint queue_full() {
    listeners.emplace_back(io, tcp::endpoint{kLoopbackAddress, 0});
    listeners.back().listen(0);
    fillers.emplace_back(io).connect(listeners.back().local_endpoint());
    return listeners.back().local_endpoint();
  }

  Result<Paired> pair(const std::vector<tcp::endpoint>& addresses, agent::peer::join::Limits limits = {}) {
    return pair_with_addresses(addresses,
                               PairingContext{io, me, pins, std::string(kCode), protocol::DisplayName("adder"), limits});
  }

  nimbrel::testing::TempDir dir;
  // Declared before the acceptors and sockets so that it is destroyed after them; they must not
  // outlive their context.
  asio::io_context io;
  agent::identity::Identity me = agent::identity::Identity::generate();
  agent::identity::Identity them = agent::identity::Identity::generate();
  agent::pins::PinStore pins{real_files(), dir.path()};
  std::list<tcp::acceptor> listeners;
  std::list<tcp::socket> fillers;
  Captured waiting;
};

// A refused connection counts as no answer, so the loop moves on. The result names the address
// that paired, not the first in the list.
TEST_F(AddressLoop, ARefusedAddressLetsTheNextOneBeTried) {
  const tcp::endpoint first = closed(), second = responder(std::string(kCode));
  auto paired = pair({first, second});
  ASSERT_TRUE(paired) << paired.error().joined(": ");
  EXPECT_EQ(paired->address, second);
  EXPECT_EQ(paired->outcome.peer, them.node_id());
}

// An address that refuses the code and one that stalls both end the loop, unlike a refused
// connection. The error then holds that one address and its failure, and does not count as never
// reached.
TEST_F(AddressLoop, AMachineThatAnsweredEndsTheLoop) {
  // Shortened for the full queue, where the test has to wait for the limit to run out.
  agent::peer::join::Limits short_connect;
  short_connect.connect = 300ms;
  struct Case {
    const char* name;
    tcp::endpoint first;
    std::string failure;  // after "{first}: "
    bool turned_away;     // the machine, not the code: the error is of that kind
  };
  // An empty failure marks the case whose text contains the address, which is known once the
  // socket exists; the loop below fills it in.
  const std::vector<Case> cases = {
      {"the code is refused there", responder("13572468"), std::string(agent::pairing::kConfirmationFailed), false},
      {"its accept queue is full", queue_full(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tcp::endpoint second = untouched();
    auto paired = pair({c.first, second}, short_connect);
    ASSERT_FALSE(paired);
    const std::string failure =
        c.failure.empty() ? socket_text(c.first) + " did not answer within 300ms" : c.failure;
    EXPECT_EQ(paired.error().chain(), std::vector<std::string>{socket_text(c.first) + ": " + failure});
    EXPECT_FALSE(agent::peer::reach::was_never_reached(paired.error()));
    EXPECT_EQ(paired.error().has_kind(ErrorKind::TurnedAway), c.turned_away);
    EXPECT_FALSE(was_dialled(second)) << "the second address was tried";
  }
}

// With each address refused, the error lists them in the order tried, on top of the cause "no
// address answered". Error 111 is ECONNREFUSED on Linux. An empty list gets an error of its own,
// since nothing was dialled.
TEST_F(AddressLoop, WhenNothingAnsweredAnywhereTheErrorSaysSo) {
  const tcp::endpoint a = closed(), b = closed();
  auto paired = pair({a, b});
  ASSERT_FALSE(paired);
  EXPECT_TRUE(agent::peer::reach::was_never_reached(paired.error()));
  const std::string refused = "Connection refused (os error 111)";
  EXPECT_EQ(paired.error().chain(),
            (std::vector<std::string>{fmt::format("{0}: connecting to {0}: {1}; {2}: connecting to {2}: {1}",
                                                  socket_text(a), refused, socket_text(b)),
                                      "no address answered"}));

  auto none = pair({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().joined(": "), "no address to try");
}

// The refused address is announced too, so the line is printed before the outcome is known. Each
// one starts with a blank line.
TEST_F(AddressLoop, JoiningAnnouncesEachAddressBeforeTryingIt) {
  const tcp::endpoint first = closed(), second = responder(std::string(kCode));
  Captured out;
  auto joined = join_fleet_at({first, second},
                              PairingContext{io, me, pins, std::string(kCode), protocol::DisplayName("joiner")},
                              out.file);
  ASSERT_TRUE(joined) << joined.error().joined(": ");
  EXPECT_EQ(out.text(), fmt::format("\njoining the fleet at {}…\n\njoining the fleet at {}…\n", socket_text(first),
                                    socket_text(second)));
}

// `agent pair` on one side and `peer add` with its code on the other, both
// answering yes: each pins the other, the adder with the address that paired.
// A pin the adder already held for that machine is replaced, its control
// grant withdrawn.
TEST_F(PeerAdd, BothCommandsPinEachOtherOnYes) {
  const fs::path other_state = dir.path() / "other";
  InProcess pairer;
  pairer.env = nimbrel::testing::environment({{"NIMBRELCTL_CONFIG_DIR", other_state.string()},
                                              {"HOME", home.string()},
                                              {"PATH", std::getenv("PATH")}});
  // Created ahead of the command so that its node id is known here and an older pin for it can be
  // planted.
  auto other_id = agent::identity::Identity::load_or_create(pairer.files, other_state);
  ASSERT_TRUE(other_id);
  // Name, time, address and grant all differ from what the pairing should store, so a value that
  // survives will show in the comparison at the end.
  ASSERT_TRUE(agent::pins::PinStore(real_files(), state).add(
      {other_id->node_id(), other_id->public_key_hex(), protocol::DisplayName("old"), 5, "10.9.9.9", true}));

  std::uint16_t port = 0;
  {
    asio::io_context probe;
    tcp::acceptor free_port(probe, {kLoopbackAddress, 0});
    // The system picks a free port, and the end of this block releases it so that the other
    // command can bind it.
    port = free_port.local_endpoint().port();
  }
  Captured yes_there, yes_here;
  // The answers are written in advance and rewound so that reading begins at the first byte. The
  // two sides use different forms, "y" and an indented "yes", and both count as consent.
  std::fputs("y\n", yes_there.file);
  std::rewind(yes_there.file);
  std::fputs("  yes\n", yes_here.file);
  std::rewind(yes_here.file);

  // Written by the thread and read after the join, so it needs no lock.
  Status there;
  std::thread pairing([&] { there = agent_pair_with(pairer.context(), {port}, yes_there.file, PairLimits{}, {}); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string shown;
  // The code can be read once the waiting notice has appeared. The deadline of 30 seconds keeps a
  // command that failed early from holding the test here for good.
  while (shown.find("Waiting…") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    // Another open file description, so the writer's position is untouched.
    shown = nimbrel::testing::read_file("/proc/self/fd/" + std::to_string(fileno(pairer.out.file)));
  }
  ASSERT_NE(shown.find("--code "), std::string::npos) << shown;
  // 7 is the length of "--code " and 8 the number of digits in a code.
  const std::string code = shown.substr(shown.find("--code ") + 7, 8);
  // The blanks around the target check that it is trimmed, which a code is not.
  auto here = peer_add_with(run.context(), {fmt::format(" 127.0.0.1:{} ", port), code}, yes_here.file, {});
  pairing.join();
  ASSERT_TRUE(there) << there.error().joined(": ");
  ASSERT_TRUE(here) << here.error().joined(": ");

  // Loads the identity that the command stored in its state directory, to compare with what the
  // other side pinned.
  auto mine = agent::identity::Identity::load_or_create(run.files, state);
  const auto now = static_cast<std::uint64_t>(run.clock.unix_seconds());
  auto pinned_here = agent::pins::PinStore(real_files(), state).load();
  auto pinned_there = agent::pins::PinStore(real_files(), other_state).load();
  ASSERT_TRUE(pinned_here && pinned_there && mine);
  // The map holds one entry, so the old pin was replaced and not added to. The address is kept
  // without its port, and the grant is false although the old pin had it.
  EXPECT_EQ(*pinned_here, (agent::pins::Pins{{other_id->node_id(),
                                              {other_id->node_id(), other_id->public_key_hex(),
                                               agent::discovery::local_display_name(pairer.env), now, "127.0.0.1",
                                               false}}}));
  // The side that waited stores no address for the machine that dialled it, and gives it no grant
  // either.
  EXPECT_EQ(*pinned_there,
            (agent::pins::Pins{{mine->node_id(),
                                {mine->node_id(), mine->public_key_hex(),
                                 agent::discovery::local_display_name(run.env), now, std::nullopt, false}}}));
}

}  // namespace
}  // namespace nimbrel::cli
