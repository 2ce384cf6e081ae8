#include "nimbrelctl/commands/agent_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl/commands/pairing_prompt.h"
#include "tests/nimbrelctl-agent/peer/stopping_callers.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::LinkClass;
using protocol::NodeAddress;
using testing::Captured;
using testing::InProcess;
using nimbrel::testing::real_files;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

TEST(DisplayPeerAddress, TheDefaultPortIsLeftOutAndIpv6GetsBrackets) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.5", 34334, "10.0.0.5"},
                                         {"fe80::1", 34334, "fe80::1"},
                                         {"10.0.0.5", 40000, "10.0.0.5:40000"},
                                         {"fe80::1", 40000, "[fe80::1]:40000"},
                                         {"[fe80::1]", 40000, "[fe80::1]:40000"},
                                         {"spark-1", 40000, "spark-1:40000"}}) {
    EXPECT_EQ(display_peer_address(c.host, c.port), c.shown) << c.host << " " << c.port;
  }
}

// The pairing listener takes IPv4 only: an IPv6 address would be refused.
TEST(PeerAddTargets, EveryUsableIpv4AddressElseTheHostName) {
  const std::vector<NodeAddress> mixed = {
      {"eth0", "10.0.0.5", 24, LinkClass::Ethernet, 10000, false},
      {"eth0", "fd00:99::2", 64, LinkClass::Ethernet, 10000, false},
      {"docker0", "172.17.0.1", 16, LinkClass::Virtual, std::nullopt, false},
      {"lo", "127.0.0.1", 8, LinkClass::Loopback, std::nullopt, false},
      {"wlan0", "192.168.1.20", 24, LinkClass::Wireless, std::nullopt, false},
  };
  EXPECT_EQ(peer_add_targets(mixed, "spark-1", 40000), "10.0.0.5:40000,192.168.1.20:40000");
  EXPECT_EQ(peer_add_targets(mixed, "spark-1", 34334), "10.0.0.5,192.168.1.20");
  EXPECT_EQ(peer_add_targets({mixed[1], mixed[2], mixed[3]}, "spark-1", 34334), "spark-1");
  EXPECT_EQ(peer_add_targets({}, "<this-machine>", 40000), "<this-machine>:40000");
}

// Only "y", "Y" and "yes", with any Unicode white space around them.
TEST(Confirmation, OnlyADeliberateYesTrusts) {
  struct Case {
    std::string input;
    bool yes;
  };
  for (const Case& c : std::vector<Case>{{"  y  \n", true},
                                         {"Y\n", true},
                                         {"yes\n", true},
                                         {"yes", true},
                                         {"\u00a0y\u2003\r\n", true},
                                         {"Yes\n", false},
                                         {"YES\n", false},
                                         {"ye\n", false},
                                         {"yes please\n", false},
                                         {"n\n", false},
                                         {"\n", false},
                                         {"", false},  // end of input
                                         {"\ny\n", false}}) {
    Captured in, out;
    std::fputs(c.input.c_str(), in.file);
    std::rewind(in.file);
    auto yes = read_yes(out.file, in.file);
    ASSERT_TRUE(yes) << c.input;
    EXPECT_EQ(*yes, c.yes) << "answer: \"" << c.input << "\"";
  }

  Captured out;
  std::FILE* unreadable = std::fopen("/dev/null", "w");
  ASSERT_NE(unreadable, nullptr);
  auto broken = read_yes(out.file, unreadable);
  std::fclose(unreadable);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "reading confirmation");
  EXPECT_NE(broken.error().cause(), nullptr);
}

class AgentPair : public testing::UserCommands {
 protected:
  void SetUp() override {
    UserCommands::SetUp();
    run.env = snapshot();
  }

  // A loopback listener that nobody serves, standing for whatever holds a port.
  tcp::acceptor holder() { return tcp::acceptor(io, {kLoopback, 0}); }

  InProcess run;
  asio::io_context io;
};

// The port is taken before anything is printed; what holds it decides the
// explanation, with the system's refusal beneath.
TEST_F(AgentPair, ABusyPortIsExplainedByWhetherTheAgentAnswers) {
  tcp::acceptor peer_port = holder();
  tcp::acceptor browser_port = holder();
  const std::uint16_t port = peer_port.local_endpoint().port();
  AgentProbe agent_running{"127.0.0.1", browser_port.local_endpoint().port(), 300ms};

  auto bound = agent_pair_with(run.context(), {port}, run.out.file, PairLimits{}, agent_running);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().message().starts_with(
      "could not bind the peer port " + std::to_string(port) + ": this machine's agent is already running"))
      << bound.error().message();
  ASSERT_NE(bound.error().cause(), nullptr);
  EXPECT_EQ(bound.error().cause()->os_code(), EADDRINUSE);
  EXPECT_EQ(run.out.text(), "") << "no code is shown for a port that could not be bound";

  browser_port.close();
  auto other = bind_pairing_listener(io, port, agent_running);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("could not bind the peer port " + std::to_string(port) +
                                                  ". Either this machine's agent holds it"))
      << other.error().message();
  EXPECT_NE(other.error().message().find("look for the other `nimbrelctl agent pair`."), std::string::npos);
}

class Waiting : public AgentPair {
 protected:
  // Runs wait_for_pairing on a fresh listener while `visitor` acts on it.
  Result<agent::pairing::PairingOutcome> wait(PairLimits limits,
                                              std::function<asio::awaitable<void>(tcp::endpoint)> visitor) {
    auto listener = bind_pairing_listener(io, 0);
    if (!listener) return fail(std::move(listener.error()));
    const tcp::endpoint at(kLoopback, listener->local_endpoint().port());
    auto self = agent::identity::Identity::generate();
    asio::co_spawn(io, visitor(at), asio::detached);
    return run_until_done(io, wait_for_pairing(self, agent::pins::PinStore(real_files(), state), *listener, "12345678",
                                               protocol::DisplayName("here"), run.err.file, limits));
  }

  // The product's limits, but for the budget of new handshakes: every
  // caller here comes from a loopback address, and is to be heard.
  static PairLimits limits() {
    PairLimits out;
    out.admission.greetings = {.per_source = 1000, .total = 1000};
    return out;
  }

  // The person at the other machine, with `code`, as `peer add` runs it.
  asio::awaitable<Result<agent::pairing::PairingOutcome>> person(tcp::endpoint at,
                                                                const agent::identity::Identity& who,
                                                                std::string code = "12345678",
                                                                agent::peer::join::Limits within = {}) {
    co_return co_await agent::peer::join::join_initiator(agent::pins::PinStore(real_files(), dir.path()), at, who,
                                                         std::move(code), protocol::DisplayName("person"), within);
  }
};

// Scanners, a TLS handshake that fails, strangers that stop short of the
// code exchange and a running agent's poll (a machine pinned here that
// trades hellos and hangs up) put no guess at the code: however many of
// them, the code is untouched and nothing is said, and the person who then
// types it pairs.
TEST_F(Waiting, CallersThatOfferNoExchangeSpendNothing) {
  using agent::peer::testing::Stops;
  const auto stranger = agent::identity::Identity::generate(), poller = agent::identity::Identity::generate();
  agent::pins::Pin pinned;
  pinned.id = poller.node_id();
  pinned.public_key = poller.public_key_hex();
  pinned.name = protocol::DisplayName("paired");
  ASSERT_TRUE(agent::pins::PinStore(real_files(), state).add(pinned));
  const auto who = agent::identity::Identity::generate();
  PairLimits short_handshake = limits();
  short_handshake.handshake = 500ms;
  auto paired = wait(short_handshake, [&](tcp::endpoint at) -> asio::awaitable<void> {
    const agent::pins::PinStore theirs(real_files(), dir.path());
    for (Stops stops : {Stops::InTls, Stops::AfterTls, Stops::AfterHello, Stops::AtOtherFrame, Stops::AtGarbage})
      for (const auto* caller : {&stranger, &stranger, &poller})
        co_await agent::peer::testing::call_and_stop(at, *caller, theirs, stops);
    (void)co_await person(at, who);
  });
  ASSERT_TRUE(paired) << paired.error().joined();
  EXPECT_EQ(paired->peer, who.node_id());
  EXPECT_EQ(run.err.text(), "");
}

// Each code exchange that fails spends an attempt and is reported with the
// caller's address: a wrong code, and one that offers its half and then
// stalls past the ceremony's limit. The third spends the code.
TEST_F(Waiting, ThreeFailedCodeExchangesSpendTheCode) {
  PairLimits short_ceremony = limits();
  short_ceremony.ceremony = 300ms;
  const auto who = agent::identity::Identity::generate();
  auto spent = wait(short_ceremony, [&](tcp::endpoint at) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) (void)co_await person(at, who, "87654321");
    co_await agent::peer::testing::call_and_stop(at, who, agent::pins::PinStore(real_files(), dir.path()),
                                                 agent::peer::testing::Stops::AfterOffer);
  });
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().chain(),
            (std::vector<std::string>{"3 connections failed to pair; the code is spent. Run `nimbrelctl agent pair` "
                                      "again for a fresh one.",
                                      "it did not finish within 300ms"}));
  const std::string wrong = std::string(agent::pairing::kConfirmationFailed);
  EXPECT_EQ(run.err.text(), "  a connection from 127.0.0.1 did not pair (" + wrong +
                                "); still waiting (1 of 3 attempts used)\n"
                                "  a connection from 127.0.0.1 did not pair (" +
                                wrong + "); still waiting (2 of 3 attempts used)\n");
}

// A caller that never says a word presented nothing: it is no attempt,
// whether it hangs up or holds on, and one that holds on is let go, at its
// first-bytes deadline or when newer callers crowd it out, without ever
// holding up the listener: the person pairing gets in, and the code is not
// touched.
TEST_F(Waiting, SilentCallersSpendNothingAndHoldNothing) {
  struct Case {
    std::string what;
    PairLimits limits;
    int hang_ups;                        // connect, and close without a word
    std::vector<const char*> held_from;  // connect and stay silent
  };
  PairLimits first_bytes_passed = limits(), crowded_out = limits();
  first_bytes_passed.first_bytes = 200ms;
  crowded_out.admission.total = 4;
  crowded_out.admission.per_source = 2;
  const std::vector<Case> cases = {
      {"let go at its first-bytes deadline", first_bytes_passed, 4, {"127.0.0.1"}},
      {"crowded out by a flood of them",
       crowded_out,
       0,
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto who = agent::identity::Identity::generate();
    std::vector<tcp::socket> held;
    std::optional<boost::system::error_code> oldest_end;
    auto paired = wait(c.limits, [&](tcp::endpoint at) -> asio::awaitable<void> {
      for (int i = 0; i < c.hang_ups; ++i) {
        tcp::socket s(io);
        co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
      }
      for (const char* source : c.held_from) {
        tcp::socket s(io, {asio::ip::make_address(source), 0});
        co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
        held.push_back(std::move(s));
      }
      char byte;
      auto [ec, n] = co_await asio::async_read(held.front(), asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      oldest_end = ec;
      (void)co_await person(at, who);
    });
    ASSERT_TRUE(paired) << paired.error().joined();
    EXPECT_EQ(paired->peer, who.node_id());
    EXPECT_EQ(oldest_end, std::optional<boost::system::error_code>(asio::error::eof));
    EXPECT_EQ(run.err.text(), "");
  }
}

// Callers that begin a TLS handshake and stall in it are heard side by
// side: while they wait out their handshake deadline, the person pairing
// beside them completes at once.
TEST_F(Waiting, AFloodOfStalledGreetingsKeepsNobodyWaiting) {
  const auto who = agent::identity::Identity::generate();
  std::vector<tcp::socket> stalled;
  auto paired = wait(limits(), [&](tcp::endpoint at) -> asio::awaitable<void> {
    // A ClientHello's record header promises 512 bytes; 64 come.
    std::vector<std::uint8_t> greeting = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    greeting.resize(64, 0x5a);
    for (int i = 0; i < 8; ++i) {
      tcp::socket s(io, {asio::ip::make_address(fmt::format("127.0.1.{}", 1 + i)), 0});
      co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
      co_await asio::async_write(s, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
      stalled.push_back(std::move(s));
    }
    // Well within the stalled callers' ten seconds.
    (void)co_await person(at, who, "12345678", {.connect = 2s, .pairing = 3s});
  });
  ASSERT_TRUE(paired) << paired.error().joined();
  EXPECT_EQ(paired->peer, who.node_id());
  EXPECT_EQ(run.err.text(), "");
}

// The deadline ends a wait in which nobody pairs, abandoning whoever is
// still on the line.
TEST_F(Waiting, TheDeadlineEndsAWaitThatASilentClientHolds) {
  PairLimits short_wait = limits();
  short_wait.deadline = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto late = wait(short_wait, [&](tcp::endpoint at) -> asio::awaitable<void> {
    tcp::socket s(io);
    co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
    asio::steady_timer hold(io, 10s);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain(), std::vector<std::string>{"nobody paired within 1 seconds"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(run.err.text(), "");
}

}  // namespace
}  // namespace nimbrel::cli
