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
};

// Callers that say something that is no TLS and hang up fail their
// handshakes: three of them spend the code.
TEST_F(Waiting, ThreeFailedConnectionsSpendTheCode) {
  auto spent = wait(PairLimits{}, [&](tcp::endpoint at) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      tcp::socket s(io);
      co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
      const std::uint8_t handshake_record = 0x16;
      co_await asio::async_write(s, asio::buffer(&handshake_record, 1), asio::as_tuple(asio::use_awaitable));
      s.close();
    }
  });
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().chain(),
            (std::vector<std::string>{"3 connections failed to pair; the code is spent. Run `nimbrelctl agent pair` "
                                      "again for a fresh one.",
                                      "TLS handshake", "connection closed during the TLS handshake"}));
  EXPECT_EQ(run.err.text(),
            "  a connection did not pair (TLS handshake); still waiting (1 of 3 attempts used)\n"
            "  a connection did not pair (TLS handshake); still waiting (2 of 3 attempts used)\n");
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
  PairLimits first_bytes_passed, crowded_out;
  first_bytes_passed.first_bytes = 200ms;
  crowded_out.admission = {.total = 4, .per_source = 2};
  const std::vector<Case> cases = {
      {"let go at its first-bytes deadline", first_bytes_passed, 4, {"127.0.0.1"}},
      {"crowded out by a flood of them",
       crowded_out,
       0,
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto person = agent::identity::Identity::generate();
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
      (void)co_await agent::peer::join::join_initiator(agent::pins::PinStore(real_files(), dir.path()), at, person,
                                                       "12345678", protocol::DisplayName("person"));
    });
    ASSERT_TRUE(paired) << paired.error().joined();
    EXPECT_EQ(paired->peer, person.node_id());
    EXPECT_EQ(oldest_end, std::optional<boost::system::error_code>(asio::error::eof));
    EXPECT_EQ(run.err.text(), "");
  }
}

// The deadline ends a wait in which nobody pairs, abandoning whoever is
// still on the line.
TEST_F(Waiting, TheDeadlineEndsAWaitThatASilentClientHolds) {
  PairLimits limits;
  limits.deadline = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto late = wait(limits, [&](tcp::endpoint at) -> asio::awaitable<void> {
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

// What a caller does once TLS is up and hellos are traded.
enum class Then {
  HangUp,     // as a running agent's poll does
  OtherFrame,  // a well-formed frame that is no pairing message
  Garbage,    // a frame that does not decode
};

class Callers : public Waiting {
 protected:
  // Connects as `who`, trades hellos, then does `then` and hangs up.
  asio::awaitable<void> call(tcp::endpoint at, const agent::identity::Identity& who, Then then) {
    namespace peer = agent::peer;
    auto config = peer::tls::client_config(
        who, peer::tls::PinnedPeerVerifier::pairing(agent::pins::PinStore(real_files(), dir.path())));
    EXPECT_TRUE(config);
    if (!config) co_return;
    Stream stream(io, *config);
    auto [ec] = co_await stream.next_layer().async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (ec || !co_await peer::tls::handshake(stream, asio::ssl::stream_base::client)) co_return;
    const peer::PeerFrame hello{peer::pair::ceremony_hello(protocol::DisplayName("caller"))};
    if (!co_await peer::write_frame(stream, hello) || !co_await peer::read_frame(stream)) co_return;
    if (then == Then::OtherFrame) {
      const peer::PeerFrame other{peer::PeerFrame::IsRankAlive{"nimbrel-qwen"}};
      (void)co_await peer::write_frame(stream, other);
      (void)co_await peer::read_frame(stream);
    }
    if (then == Then::Garbage) {
      const std::uint8_t bytes[] = {0, 0, 0, 2, '{', ']'};
      (void)co_await peer::transport::write_all(stream, std::span<const std::uint8_t>(bytes));
      (void)co_await peer::read_frame(stream);
    }
  }

  void pin(const agent::identity::Identity& who) {
    agent::pins::Pin p;
    p.id = who.node_id();
    p.public_key = who.public_key_hex();
    p.name = protocol::DisplayName("paired");
    ASSERT_TRUE(agent::pins::PinStore(real_files(), state).add(p));
  }

  using Stream = asio::ssl::stream<tcp::socket>;
};

// A running agent polls the machines it pins every few seconds; while one
// of them waits in `agent pair`, those polls must not spend its code. The
// code is still good for the person who then types it.
TEST_F(Callers, APinnedCallerThatDoesNotStartPairingIsNoAttempt) {
  const auto poller = agent::identity::Identity::generate();
  pin(poller);
  const auto person = agent::identity::Identity::generate();
  auto paired = wait(PairLimits{}, [&](tcp::endpoint at) -> asio::awaitable<void> {
    for (Then then : {Then::HangUp, Then::HangUp, Then::HangUp, Then::OtherFrame}) co_await call(at, poller, then);
    (void)co_await agent::peer::join::join_initiator(agent::pins::PinStore(real_files(), dir.path()), at, person,
                                                     "12345678", protocol::DisplayName("person"));
  });
  ASSERT_TRUE(paired) << paired.error().joined();
  EXPECT_EQ(paired->peer, person.node_id());
  EXPECT_EQ(run.err.text(), "");
}

// Everyone else that fails still spends an attempt: a stranger that only
// says hello, and a pinned caller whose next frame is unreadable.
TEST_F(Callers, EveryOtherCallerThatDoesNotPairCounts) {
  const auto pinned = agent::identity::Identity::generate();
  pin(pinned);
  const auto stranger = agent::identity::Identity::generate();
  auto spent = wait(PairLimits{}, [&](tcp::endpoint at) -> asio::awaitable<void> {
    co_await call(at, stranger, Then::HangUp);
    co_await call(at, stranger, Then::OtherFrame);
    co_await call(at, pinned, Then::Garbage);
  });
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().chain().front(),
            "3 connections failed to pair; the code is spent. Run `nimbrelctl agent pair` again for a fresh one.");
  EXPECT_EQ(spent.error().chain().at(1), "decoding a peer frame");
  EXPECT_EQ(run.err.text(),
            "  a connection did not pair (reading a peer frame length); still waiting (1 of 3 attempts used)\n"
            "  a connection did not pair (expected a pairing message, got IsRankAlive { container: \"nimbrel-qwen\" }); "
            "still waiting (2 of 3 attempts used)\n");
}

}  // namespace
}  // namespace nimbrel::cli
