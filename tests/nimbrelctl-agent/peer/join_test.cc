// The dialling side of a pairing against loopback listeners of every kind:
// none, one that never accepts, one that accepts and says nothing, an agent
// without an open join window, and a real responder.
#include "nimbrelctl-agent/peer/join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::peer::join {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using pairing::PairingOutcome;
using protocol::DisplayName;
using Stream = asio::ssl::stream<tcp::socket>;

constexpr std::string_view kCode = "20250101";
constexpr std::string_view kAdvice =
    "that machine is not accepting a new member right now.\n"
    "An invitation is good for one machine, once, and it expires. Mint a fresh one and run this again.";

TEST(JoinExplain, AdvisesOnlyWhenTheFailureLooksLikeARefusedCertificate) {
  struct Case {
    Error failure;
    bool advised;
  };
  const std::vector<Case> cases = {
      {Error("received TLS alert HandshakeFailure").context("reading a peer frame length"), true},
      {Error("received TLS alert CertificateUnknown"), true},
      {Error::from_errno(EPIPE), true},  // "Broken pipe (os error 32)"
      {Error("peer certificate: certificate carries no Ed25519 public key"), true},
      {Error("connection closed during the TLS handshake"), true},
      {Error(std::string(pairing::kConfirmationFailed)), false},
      {Error("early eof").context("reading a peer frame length"), false},
      {Error("received TLS alert handshakefailure"), false},  // the words are matched as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.joined(": "));
    Error explained = explain(c.failure);
    if (!c.advised) {
      EXPECT_EQ(explained.chain(), c.failure.chain());
      continue;
    }
    EXPECT_EQ(explained.message(), kAdvice);
    ASSERT_NE(explained.cause(), nullptr);
    EXPECT_EQ(explained.cause()->chain(), c.failure.chain());
  }
}

// How a machine over its budget of handshakes for strangers treats a
// joiner: it closes connections at once, the first `closed` of them and any
// within `closing_for` of the first; the one it does take, it begins
// `slow`ly.
struct Busy {
  int closed = 0;
  std::chrono::milliseconds closing_for{0};
  std::chrono::milliseconds slow{0};
};

class Dialling : public ::testing::Test {
 protected:
  // Runs `work` until it is done, within a time limit.
  template <class T>
  std::optional<T> finish(asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(100ms);
    }
    return out;
  }

  Result<PairingOutcome> dial(tcp::endpoint at, Limits limits = {}, std::string code = std::string(kCode)) {
    auto done = finish(join_initiator(store_, at, me_, std::move(code), DisplayName("dialler"), limits));
    if (!done) return fail("the attempt did not end");
    return std::move(*done);
  }

  // Accepts connections and answers `connections` of them as a pairing
  // responder with `code`, under `verifier`'s rules for client
  // certificates, and as `busy` says.
  void respond(tcp::acceptor& listener, std::string code, tls::Verifier verifier, int connections = 1,
               Busy busy = {}) {
    auto tls = tls::server_config(them_, std::move(verifier));
    ASSERT_TRUE(tls);
    server_tls_.emplace(std::move(*tls));
    asio::co_spawn(
        io_,
        [&, code, connections, busy]() -> asio::awaitable<void> {
          std::optional<std::chrono::steady_clock::time_point> first;
          for (int answered = 0; answered < connections;) {
            auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepted_;
            const auto now = std::chrono::steady_clock::now();
            if (!first) first = now;
            if (std::ssize(accepted_at_) < busy.closed || now - *first < busy.closing_for) {
              accepted_at_.push_back(now);
              continue;
            }
            ++answered;
            asio::steady_timer slow(io_, busy.slow);
            co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
            Stream stream(std::move(socket), *server_tls_);
            if (!co_await tls::handshake(stream, asio::ssl::stream_base::server)) continue;
            auto peer = tls::connected_peer(stream.native_handle());
            auto binding = pairing::binding_from_server(stream.native_handle());
            if (!peer || !binding) continue;
            (void)co_await pair::run_ceremony(pair::PairingRole::Responder, stream, them_, code, peer->id, *binding,
                                              DisplayName("responder"));
          }
        },
        asio::detached);
  }

  tcp::endpoint closed_port() {
    tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::endpoint at = probe.local_endpoint();
    probe.close();
    return at;
  }

  nimbrel::testing::TempDir dir_;
  pins::PinStore store_{nimbrel::testing::real_files(), dir_.path()};
  asio::io_context io_;
  identity::Identity me_ = identity::Identity::generate();
  identity::Identity them_ = identity::Identity::generate();
  tcp::acceptor listener_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<asio::ssl::context> server_tls_;
  int accepted_ = 0;
  std::vector<std::chrono::steady_clock::time_point> accepted_at_;  // of those closed at once
};

TEST_F(Dialling, PairsWithAResponderAndComesBackWithItsKey) {
  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::pairing(store_));
  auto outcome = dial(listener_.local_endpoint());
  ASSERT_TRUE(outcome) << outcome.error().joined(": ");
  EXPECT_EQ(outcome->peer, them_.node_id());
  EXPECT_EQ(outcome->public_key, them_.public_key_hex());
  EXPECT_EQ(outcome->name, "responder");
  EXPECT_FALSE(store_.load()->contains(them_.node_id())) << "an attempt pins nothing";
}

TEST_F(Dialling, AWrongCodeIsReportedAsItIsWithoutAdvice) {
  respond(listener_, "99999999", tls::PinnedPeerVerifier::pairing(store_));
  auto outcome = dial(listener_.local_endpoint());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().joined(": "), pairing::kConfirmationFailed);
  EXPECT_FALSE(reach::never_reached(outcome.error()));
}

// An agent lets an unpinned machine through its TLS listener only while a
// join window is open. Without one it refuses the certificate, which in
// TLS 1.3 reaches the dialler only at the ceremony's first read, as the
// alert that the advice is looking for.
TEST_F(Dialling, AMachineWithoutAnOpenJoinWindowGetsTheAdvice) {
  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::while_joining(store_, [] { return false; }));
  auto outcome = dial(listener_.local_endpoint());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), kAdvice);
  ASSERT_NE(outcome.error().cause(), nullptr);
  EXPECT_NE(outcome.error().joined(": ").find("received TLS alert HandshakeFailure"), std::string::npos)
      << outcome.error().joined(": ");
  EXPECT_FALSE(reach::never_reached(outcome.error()));
}

TEST_F(Dialling, TheOutcomeOfAnAddressSaysWhetherAnythingAnswered) {
  // Nothing listens: the system's refusal, which counts as no answer.
  const tcp::endpoint closed = closed_port();
  auto refused = dial(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connecting to " + fleet::socket_text(closed));
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->kind(), ErrorKind::ConnectionRefused);
  EXPECT_TRUE(reach::never_reached(refused.error()));

  // A listener whose accept queue is full drops the connection attempt: the
  // limit runs out, and that is no proof that nothing is there.
  tcp::acceptor full(io_, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  tcp::socket filler(io_);
  filler.connect(full.local_endpoint());
  Limits short_connect;
  short_connect.connect = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto silent = dial(full.local_endpoint(), short_connect);
  ASSERT_FALSE(silent);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(silent.error().chain(),
            std::vector<std::string>{fleet::socket_text(full.local_endpoint()) + " did not answer within 300ms"});
  EXPECT_FALSE(reach::never_reached(silent.error()));
  EXPECT_TRUE(silent.error().has_kind(ErrorKind::TurnedAway));

  // Accepted, and then nothing: the pairing limit ends it.
  Limits short_pairing;
  short_pairing.pairing = 300ms;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await listener_.async_accept(asio::as_tuple(asio::use_awaitable));
        asio::steady_timer hold(io_, 5s);  // keeps the connection open, silent
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  auto hung = dial(listener_.local_endpoint(), short_pairing);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().chain(), std::vector<std::string>{fleet::socket_text(listener_.local_endpoint()) +
                                                          " did not finish pairing within 300ms"});
  EXPECT_FALSE(reach::never_reached(hung.error()));
  EXPECT_FALSE(hung.error().has_kind(ErrorKind::TurnedAway)) << "the code may have been shown by then";
}

// A machine that takes the connection and closes or resets it before the
// TLS handshake is done turned it away: busy, or refusing connections. It
// did answer, but it never looked at the code, so it is dialled again, a
// little later each time, until the pairing's limit; then the failure says
// so, over the last one.
TEST_F(Dialling, AConnectionClosedOrResetBeforeTheHandshakeWasTurnedAway) {
  struct Case {
    std::string what;
    bool read_first;  // after the client's first flight
    bool reset;
    // Empty: closed or reset, while connecting or in the handshake, as the
    // close and the caller's steps happen to cross.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"closed at accept", false, false, ""},
      {"reset at accept", false, true, ""},
      {"closed after its hello", true, false, "connection closed during the TLS handshake"},
      {"reset after its hello", true, true, "Connection reset by peer (os error 104)"},
  };
  Limits limits;
  limits.pairing = 1s;
  limits.try_again = 200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::acceptor busy(io_, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::chrono::steady_clock::time_point> closed_at;
    bool stopped = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await busy.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
              stopped = true;
              co_return;
            }
            closed_at.push_back(std::chrono::steady_clock::now());
            if (c.read_first) {
              char hello[16384];
              (void)co_await socket.async_read_some(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
            }
            if (c.reset) socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
          }
        },
        asio::detached);
    const tcp::endpoint at = busy.local_endpoint();
    auto outcome = dial(at, limits);
    busy.close();
    for (int i = 0; i < 100 && !stopped; ++i) {
      io_.restart();
      io_.run_one_for(100ms);
    }
    ASSERT_FALSE(outcome);
    const std::vector<std::string> chain = outcome.error().chain();
    ASSERT_GE(closed_at.size(), 2u) << outcome.error().joined(": ");
    EXPECT_EQ(chain.front(), fmt::format("{} closed all {} connections unheard within 1s",
                                         fleet::socket_text(at), closed_at.size()));
    if (!c.cause.empty()) {
      EXPECT_EQ(std::vector<std::string>(chain.begin() + 1, chain.end()),
                (std::vector<std::string>{"TLS handshake", c.cause}));
    }
    for (std::size_t i = 1; i < closed_at.size(); ++i) EXPECT_GE(closed_at[i] - closed_at[i - 1], 200ms);
    EXPECT_TRUE(outcome.error().has_kind(ErrorKind::TurnedAway));
    EXPECT_FALSE(reach::never_reached(outcome.error()));
  }
}

// A machine over its budget closes a few connections at once, then lets
// one through: the joiner pairs with it, having called again each time.
TEST_F(Dialling, AJoinerTurnedAwayCallsAgainUntilItIsLetThrough) {
  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::pairing(store_), 1, {.closed = 3});
  auto outcome = dial(listener_.local_endpoint());
  ASSERT_TRUE(outcome) << outcome.error().joined(": ");
  EXPECT_EQ(outcome->peer, them_.node_id());
  EXPECT_EQ(accepted_, 4);
  ASSERT_EQ(accepted_at_.size(), 3u);
  EXPECT_GE(accepted_at_[2] - accepted_at_[0], 2 * Limits{}.try_again);
}

// The connection let through last, begun before the pairing's limit had
// passed since the first, has all its time: the limit does not cut it
// short part-way through its handshake.
TEST_F(Dialling, TheLastTryHasAllItsTime) {
  Limits limits;
  limits.pairing = 1s;
  limits.try_again = 100ms;
  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::pairing(store_), 1,
          {.closing_for = 700ms, .slow = 500ms});
  auto outcome = dial(listener_.local_endpoint(), limits);
  ASSERT_TRUE(outcome) << outcome.error().joined(": ");
  EXPECT_EQ(outcome->peer, them_.node_id());
  EXPECT_GE(accepted_at_.size(), 2u);
}

// The fleet's pairing hook: a refused first address lets the second be
// tried, and an attempt keeps what it needs after the hook is gone.
TEST_F(Dialling, TheJoinerTriesTheNextAddressOnlyWhereNothingAnswered) {
  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::pairing(store_));
  auto joiner = std::make_unique<Joiner>(store_, me_, DisplayName("dialler"));
  auto answered = finish(fleet::dial_in_turn(*joiner, {closed_port(), listener_.local_endpoint()}, std::string(kCode)));
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error().joined(": ") : "did not end");
  EXPECT_EQ((*answered)->address, listener_.local_endpoint());
  EXPECT_EQ((*answered)->outcome.peer, them_.node_id());

  respond(listener_, std::string(kCode), tls::PinnedPeerVerifier::pairing(store_));
  auto attempt = joiner->attempt(listener_.local_endpoint(), std::string(kCode));
  joiner.reset();
  auto late = finish(std::move(attempt));
  ASSERT_TRUE(late && *late) << (late ? late->error().joined(": ") : "did not end");
  EXPECT_EQ((*late)->peer, them_.node_id());
}

}  // namespace
}  // namespace nimbrel::agent::peer::join
