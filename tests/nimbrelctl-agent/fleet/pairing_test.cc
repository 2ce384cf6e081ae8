/*
 * Checks how pairing turns a typed code and a target into a PendingPairing, without a network.
 * pair() takes a node id and dials the addresses from its sighting in turn, while pair_at() takes
 * an address and accepts the machine that answers there. A scripted hook plays the transport and
 * records each address and code, so tests can check what was dialled as well as the result. The
 * coroutines are driven to their end by run() on the calling thread.
 */
#include "nimbrelctl-agent/fleet/pairing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrelctl-agent/fleet/local.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Answers each address from a script; an address without one refuses the
// connection.
class ScriptedHook final : public PairingHook {
 public:
  // A coroutine that holds the address by reference, so the caller has to keep it alive until the
  // attempt ends; the code is held by value.
  Attempt attempt(const SocketAddress& address, std::string code) const override {
    tried.push_back(socket_text(address));
    codes.push_back(code);
    auto it = script.find(socket_text(address));
    if (it == script.end()) co_return fail(Error("Connection refused (os error 111)", ErrorKind::ConnectionRefused)
                                               .context("connecting to " + socket_text(address)));
    co_return it->second;
  }
  // Decides whether dialling goes on to the next address. The error kind survives the context
  // added in attempt(), so a refusal is still recognised; any other failure counts as an answer
  // and ends the run.
  bool nothing_answered(const Error& failure) const override {
    return failure.has_kind(ErrorKind::ConnectionRefused);
  }

  std::map<std::string, Result<pairing::PairingOutcome>> script;
  // Mutable because attempt() is const. Entries stand in dialling order, which the tests compare.
  mutable std::vector<std::string> tried;
  mutable std::vector<std::string> codes;
};

// The coroutine runs inside io.run(), so the future is ready when get() is called; calling get()
// first would block for ever. An exception thrown in the coroutine comes out of get().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

pairing::PairingOutcome outcome(const NodeId& peer) { return {"ab" + std::string(62, 'c'), "far", "1234-abcd", peer}; }

std::string text(const Result<PendingPairing>& r) { return r ? "paired " + r->address : r.error().joined(); }

// Members are initialised in the order declared, so f and hook must stand before fleet, which is
// built from both. f.fleet has been moved from by then, so tests use fleet.
struct PairingFleet {
  PairingFleet() : hook(std::make_shared<ScriptedHook>()), fleet(std::move(f.fleet).with_pairing(hook)) {}
  Fleet f;
  std::shared_ptr<ScriptedHook> hook;
  LocalFleet fleet;
};

// Too short, too long, an inner space, non-ASCII bytes and a leading space are all refused, so the
// code is not trimmed. Node 7 has not been sighted here, yet the message is about the code, which
// shows that it is checked first.
TEST(Pair, ChecksTheCodeFirst) {
  for (std::string code : {"1234567", "123456789", "1234 567", "1234567\xd9\xa3", " 12345678"}) {
    SCOPED_TRACE(code);
    PairingFleet p;
    EXPECT_EQ(text(run(p.fleet.pair(node(7), code))), "a pairing code is 8 digits");
    EXPECT_EQ(text(run(p.fleet.pair_at("10.0.0.5", code))), "a pairing code is 8 digits");
  }
}

TEST(Pair, RefusesWhatItCannotDial) {
  {
    PairingFleet p;
    EXPECT_EQ(text(run(p.fleet.pair(node(7), "12345678"))), "that node is not visible on this network");
    // A pin is not enough: pair() dials advertised addresses, so without a sighting the answer
    // stays the same. A beacon with no address gets further but still leaves nothing to dial, and
    // the hook is not called.
    p.f.pin(node(7));
    EXPECT_EQ(text(run(p.fleet.pair(node(7), "12345678"))), "that node is not visible on this network");
    p.fleet.observe(beacon(node(7), "silent"));
    EXPECT_EQ(text(run(p.fleet.pair(node(7), "12345678"))), "silent advertised no address to dial");
    EXPECT_TRUE(p.hook->tried.empty());
  }
  // Here the code is valid and the node visible with an address, so the missing hook is the one
  // thing left to refuse.
  Fleet f;
  f.fleet.observe(beacon(node(7), "seen", {"10.0.0.7"}));
  const std::string no_transport = "this agent has no peer transport, so it cannot run a pairing ceremony";
  EXPECT_EQ(text(run(f.fleet.pair(node(7), "12345678"))), no_transport);
  EXPECT_EQ(text(run(f.fleet.pair_at("10.0.0.7", "12345678"))), no_transport);
}

TEST(Pair, TriesAddressesInTurnUntilSomethingAnswers) {
  const Result<pairing::PairingOutcome> wrong_code = fail("key confirmation failed");
  struct Case {
    const char* what;
    std::map<std::string, Result<pairing::PairingOutcome>> script;
    std::string result;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"first refuses, second completes", {{"[fe80::2]:4000", outcome(node(7))}}, "paired fe80::2",
       {"10.0.0.1:4000", "[fe80::2]:4000"}},
      {"first answers with a wrong code", {{"10.0.0.1:4000", wrong_code}, {"[fe80::2]:4000", outcome(node(7))}},
       "could not pair over any advertised address \u2014 10.0.0.1:4000: key confirmation failed",
       {"10.0.0.1:4000"}},
      {"both refuse", {},
       "could not pair over any advertised address \u2014 10.0.0.1:4000: connecting to 10.0.0.1:4000: Connection "
       "refused (os error 111); [fe80::2]:4000: connecting to [fe80::2]:4000: Connection refused (os error 111): "
       "no address answered",
       {"10.0.0.1:4000", "[fe80::2]:4000"}},
      {"first lets the connection hang",
       {{"10.0.0.1:4000", fail("10.0.0.1:4000 did not answer within 5s")}, {"[fe80::2]:4000", outcome(node(7))}},
       "could not pair over any advertised address \u2014 10.0.0.1:4000: 10.0.0.1:4000 did not answer within 5s",
       {"10.0.0.1:4000"}},
      {"another machine answers", {{"10.0.0.1:4000", outcome(node(8))}},
       "reached " + node(8).short_form() + " at 10.0.0.1:4000, but " + node(7).short_form() + " was selected",
       {"10.0.0.1:4000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingFleet p;
    p.hook->script = c.script;
    p.fleet.observe(beacon(node(7), "seen", {"10.0.0.1", "fe80::2"}, true, 4000));
    auto result = run(p.fleet.pair(node(7), "12345678"));
    EXPECT_EQ(text(result), c.result);
    EXPECT_EQ(p.hook->tried, c.tried);
    if (result) {
      // The address is kept without its port: "[fe80::2]:4000" was dialled and "fe80::2" is what
      // the pairing holds.
      EXPECT_EQ(*result, (PendingPairing{outcome(node(7)).public_key, "far", "fe80::2", "1234-abcd", node(7)}));
      EXPECT_EQ(p.hook->codes.back(), "12345678");
    }
  }
}

// Calls dial_in_turn() directly, because pair() stops earlier when a sighting has no address. The
// temporaries passed here live until run() has returned.
TEST(Pair, EmptyListHasNothingToTry) {
  ScriptedHook hook;
  auto r = run(dial_in_turn(hook, {}, "12345678"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "could not pair over any advertised address \u2014 no address to try");
}

// No beacon is needed and no identity is expected, so nodes 8 and 9 are both accepted. Without a
// typed port 34334 is used; a typed one, here 4000, replaces it.
TEST(PairAt, DialsTheTypedAddressAndAcceptsWhoeverAnswers) {
  PairingFleet p;
  p.hook->script = {{"127.0.0.1:34334", outcome(node(8))}, {"127.0.0.1:4000", outcome(node(9))}};
  auto plain = run(p.fleet.pair_at("127.0.0.1", "12345678"));
  ASSERT_TRUE(plain) << plain.error().joined();
  EXPECT_EQ(plain->node, node(8));
  EXPECT_EQ(plain->address, "127.0.0.1");
  auto ported = run(p.fleet.pair_at("127.0.0.1:4000", "12345678"));
  ASSERT_TRUE(ported);
  EXPECT_EQ(ported->node, node(9));
  EXPECT_EQ(p.hook->tried, (std::vector<std::string>{"127.0.0.1:34334", "127.0.0.1:4000"}));
}

}  // namespace
}  // namespace nimbrel::agent::fleet
